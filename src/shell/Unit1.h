// The main window: creates every long-lived object of the program at start
// and frees them at the end, carries the menu, the panel with the channel
// rows and the 90 ms timer that drives all recording.
#pragma once

#include "platform/NamedLock.h"
#include "shell/UnitChannelsObjects.h"

#include <QMainWindow>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QTimer;
class TClientSocket;
class TServerClientThread;
class TServerSocket;

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    // Runs the start-up sequence. A capture layer of the wrong version ends
    // the process (status 0) after telling the user.
    explicit TForm1(QWidget* parent = nullptr);
    // Runs the shut-down sequence.
    ~TForm1() override;

    QScrollArea* ScrollBox1;
    QWidget* Panel1;
    QLabel* LabelNoRecChans;
    QTimer* mainTimer;
    QMenu* Menu1;
    QAction* Menu1_Devices;
    QAction* Menu1_AddChan;
    QAction* Menu1_remote;
    QMenu* N1;
    QAction* N2;

    std::unique_ptr<TServerSocket> serverSocket;
    TNamedLock connectCountLock;

    void FormCreate();
    void FormClose();
    void FormDestroy();
    void FormActivate();
    void FormPaint();
    void mainTimerTimer();
    void Menu1_DevicesClick();
    void Menu1_AddChanClick();
    void Menu1_remoteClick();
    void N2Click();
    std::unique_ptr<TServerClientThread> ServerSocketGetThread(TServerSocket& sender,
                                                               std::shared_ptr<TClientSocket> socket);

    static constexpr int kTimerIntervalMs = 90;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The rows' view of Panel1.
    class TPanelAdapter : public TChannelPanel {
    public:
        explicit TPanelAdapter(TForm1& form) : form_(form) {}
        void SetChannelCount(int channelCount) override;
        std::unique_ptr<TChannelRow> MakeRow(TRecChannel* recChannel, int index) override;

    private:
        TForm1& form_;
    };

    TPanelAdapter panelAdapter_{*this};
    bool activated_ = false;
    bool destroyed_ = false;
};
