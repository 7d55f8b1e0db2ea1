// The main window: a view of the program. It carries the menu, the alarm
// strip, the panel on which the channel set puts its rows and the status
// bar, hands the panel
// into the program's start-up (StartHooks), follows the heartbeat and opens
// the dialogs.
#pragma once

#include "app/Program.h"
#include "channels/ChannelsObjects.h"

#include <QMainWindow>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class TAlarmStrip;
class TRecallWindow;
class TStatusBar;

class TMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `program` must outlive the window; its errors go to the error box
    // from now on.
    explicit TMainWindow(TProgram& program, QWidget* parent = nullptr);
    // Rows still on the panel go with it.
    ~TMainWindow() override;

    // What the program's start-up needs of the window: the panel for the
    // rows and the placement from the settings.
    TProgram::TStartHooks StartHooks();

    // Under the menu, above the channels; hidden while no alarm is active.
    TAlarmStrip* StripAlarms;
    QScrollArea* ScrollBoxChannels;
    QWidget* PanelChannels;
    QLabel* LabelNoRecChans;
    QMenu* MenuSettings;
    QAction* MenuDevices;
    QAction* MenuAddChannel;
    QAction* MenuRemote;
    QAction* MenuAlarms;
    QAction* MenuStorage;
    QAction* MenuCalls;
    QMenu* MenuHelp;
    QAction* MenuAbout;
    TStatusBar* BarStatus;

    void FormClose();
    void FormActivate();
    void FormPaint();
    void MenuDevicesClick();
    void MenuAddChannelClick();
    void MenuRemoteClick();
    void MenuStorageClick();
    void MenuAlarmsClick();
    void MenuAboutClick();
    // Opens the recordings window, or brings it to the front.
    void MenuCallsClick();
    // The recordings window; nullptr until it was first opened.
    TRecallWindow* RecallWindow() const { return recallWindow_; }

    // Closing by hand while a channel records or has VOX on asks first;
    // these close without the question: the program is being ended from
    // outside (a signal, the end of the desktop session).
    void CloseWithoutQuestion();
    // Channels that record or wait for sound (VOX or REC on).
    int BusyChannels() const;
    // "Идёт запись (N каналов). Закрыть программу и остановить запись?"
    // with N and the word in the right form.
    static QString CloseQuestion(int busyChannels);
    // Shows the alarm strip and takes the focus to it.
    void ShowAlarms();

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
    bool closeWithoutQuestion_ = false;
    TRecallWindow* recallWindow_ = nullptr; // a child: goes with the window
};

// The program is ended from outside (a signal): dialogs first (innermost
// first), so that every handler waiting on one goes on and returns, then the
// main window, without the question about recordings (also when it is open
// just then), and the event loop ends. Without a window only the loop.
void CloseEverything(TMainWindow* mainWindow);
