// The main window: runs the program's start-up when it is made and its
// shut-down when it goes, carries the menu, the panel with the channel rows
// and the 90 ms timer that drives all recording.
#pragma once

#include "app/Program.h"
#include "channels/ChannelsObjects.h"
#include "platform/SystemdNotify.h"

#include <QMainWindow>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QTimer;

class TMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Runs the start-up sequence of `program`, which must outlive the
    // window. A capture layer of the wrong version ends the process
    // (status 0) after telling the user.
    explicit TMainWindow(TProgram& program, QWidget* parent = nullptr);
    // Runs the shut-down sequence.
    ~TMainWindow() override;

    QScrollArea* ScrollBoxChannels;
    QWidget* PanelChannels;
    QLabel* LabelNoRecChans;
    QTimer* mainTimer;
    QMenu* MenuSettings;
    QAction* MenuDevices;
    QAction* MenuAddChannel;
    QAction* MenuRemote;
    QAction* MenuStorage;
    QMenu* MenuHelp;
    QAction* MenuAbout;

    // The service manager's watchdog is pinged from the tick, so that a
    // program whose main thread hangs stops pinging and is restarted.
    TSystemdNotifier* notifier = &SystemdNotifier();

    void FormCreate();
    void FormClose();
    void FormDestroy();
    void FormActivate();
    void FormPaint();
    void mainTimerTimer();
    void MenuDevicesClick();
    void MenuAddChannelClick();
    void MenuRemoteClick();
    void MenuStorageClick();
    void MenuAboutClick();

    static constexpr int kTimerIntervalMs = 90;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The rows' view of PanelChannels.
    class TPanelAdapter : public TChannelPanel {
    public:
        explicit TPanelAdapter(TMainWindow& form) : form_(form) {}
        void SetChannelCount(int channelCount) override;
        std::unique_ptr<TChannelRow> MakeRow(TRecChannel* recChannel, int index) override;

    private:
        TMainWindow& form_;
    };

    TProgram& program_;
    TPanelAdapter panelAdapter_{*this};
    bool activated_ = false;
    bool destroyed_ = false;
};
