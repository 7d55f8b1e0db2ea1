#include "shell/MainWindow.h"

#include "capture/CaptureLayer.h"
#include "capture/RecDevInfoList.h"
#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "dialogs/FormAbout.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormRemoteParams.h"
#include "recording/Recovery.h"
#include "remote/ConnectionHandler.h"
#include "remote/ServerSocket.h"
#include "shell/ErrorBox.h"
#include "rows/ChannelIndicator.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace {

// The scrolling client area: the panel always spans the visible width, and
// the window scrolls vertically when the panel is taller than that.
class TScrollBox : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QScrollArea::resizeEvent(event);
        FitWidth();
    }
    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            FitWidth();
        return QScrollArea::viewportEvent(event);
    }

private:
    void FitWidth()
    {
        if (QWidget* content = widget(); content && content->width() != viewport()->width())
            content->resize(viewport()->width(), content->height());
    }
};

// Runs every step; the first error among them is passed on at the end.
class TFirstError {
public:
    template <class F>
    void Run(F&& step)
    {
        try {
            step();
        } catch (...) {
            if (!error_)
                error_ = std::current_exception();
        }
    }
    void Rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
};

} // namespace

// ------------------------------------------------------------------ panel

void TMainWindow::TPanelAdapter::SetChannelCount(int channelCount)
{
    form_.PanelChannels->resize(form_.PanelChannels->width(), channelCount * 32 + 3);
}

std::unique_ptr<TChannelRow> TMainWindow::TPanelAdapter::MakeRow(TRecChannel* recChannel, int index)
{
    return std::make_unique<TChannelIndicator>(form_.PanelChannels, recChannel, index);
}

// ------------------------------------------------------------------ form

TMainWindow::TMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Kestrova - Многоканальная запись звука"));
    QFont formFont = font();
    formFont.setPixelSize(11);
    setFont(formFont);
    setGeometry(228, 104, 462, 148);
    setMinimumSize(470, 182);

    MenuSettings = menuBar()->addMenu(QStringLiteral("Настройка"));
    MenuDevices = MenuSettings->addAction(QStringLiteral("Устройства ввода"));
    MenuAddChannel = MenuSettings->addAction(QStringLiteral("Добавить новый канал"));
    MenuRemote = MenuSettings->addAction(QStringLiteral("Удалённое управление"));
    MenuHelp = menuBar()->addMenu(QStringLiteral("Помощь"));
    MenuAbout = MenuHelp->addAction(QStringLiteral("О программе"));

    ScrollBoxChannels = new TScrollBox(this);
    ScrollBoxChannels->setFrameShape(QFrame::NoFrame);
    ScrollBoxChannels->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBoxChannels->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ScrollBoxChannels->verticalScrollBar()->setTracking(true);
    ScrollBoxChannels->setWidgetResizable(false);
    setCentralWidget(ScrollBoxChannels);

    PanelChannels = new QWidget;
    PanelChannels->setGeometry(0, 0, 462, 109);
    ScrollBoxChannels->setWidget(PanelChannels);

    LabelNoRecChans = new QLabel(QStringLiteral("Не настроены каналы"), ScrollBoxChannels->viewport());
    LabelNoRecChans->setTextFormat(Qt::PlainText); // like every label of the program
    QFont labelFont = formFont;
    labelFont.setPixelSize(16);
    LabelNoRecChans->setFont(labelFont);
    QPalette labelPalette = LabelNoRecChans->palette();
    labelPalette.setColor(QPalette::WindowText, Qt::red);
    LabelNoRecChans->setPalette(labelPalette);
    LabelNoRecChans->setGeometry(210, 50, std::max(167, LabelNoRecChans->sizeHint().width()), 20);
    LabelNoRecChans->raise();

    mainTimer = new QTimer(this);
    mainTimer->setInterval(kTimerIntervalMs);
    mainTimer->setTimerType(Qt::PreciseTimer);

    connect(mainTimer, &QTimer::timeout, this, &TMainWindow::mainTimerTimer);
    connect(MenuDevices, &QAction::triggered, this, [this] { Guarded([this] { MenuDevicesClick(); }); });
    connect(MenuAddChannel, &QAction::triggered, this, [this] { Guarded([this] { MenuAddChannelClick(); }); });
    connect(MenuRemote, &QAction::triggered, this, [this] { Guarded([this] { MenuRemoteClick(); }); });
    connect(MenuAbout, &QAction::triggered, this, [this] { Guarded([this] { MenuAboutClick(); }); });

    FormCreate();
}

TMainWindow::~TMainWindow()
{
    FormDestroy();
}

void TMainWindow::FormCreate()
{
    if ((CaptureLayer().GetVersion() >> 16) != 0x0204) {
        const QString message = QStringLiteral("Некорректная версия bass.dll");
        LogShownError(message);
        QMessageBox box(QMessageBox::Critical, QString(), message, QMessageBox::Ok);
        box.exec();
        std::exit(0);
    }

    // A failing step is reported and the steps after it are skipped; the
    // window comes up all the same.
    // A device that cannot be selected at teardown is reported in a box the
    // user dismisses before teardown goes on.
    TRecDevices::errorReporter = [](const std::string& message) {
        const QString text = QString::fromStdString(message);
        LogShownError(text);
        QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
        box.exec();
    };

    Guarded([this] {
        RecDevInfoList = new TRecDevInfoList;
        RecDevInfoList->Enumerate();

        Conf = new TConf;
        Conf->LoadSettings();

        move(Conf->left, Conf->top);
        resize(Conf->width, Conf->height);

        // Recordings that a power cut or a kill left unfinished are completed
        // before any recorder can open a file next to them.
        RecoverRecordings(*Conf);

        RecDevices = new TRecDevices;
        RecDevices->OpenAll();

        ChannelsObjects = new TChannelsObjects;
        ChannelsObjects->panel = &panelAdapter_;
        ChannelsObjects->Build();

        mainTimer->start();

        ConnectCount = 0;
        connectCountLock = OpenConnectCountLock();

        serverSocket = std::make_unique<TServerSocket>();
        serverSocket->port = Conf->port;
        serverSocket->onGetThread = [this](TServerSocket& sender, std::shared_ptr<TClientSocket> socket) {
            return ServerSocketGetThread(sender, std::move(socket));
        };
        serverSocket->SetActive(Conf->remoteEnabled);
    });
    FormPaint();
}

std::unique_ptr<TServerClientThread> TMainWindow::ServerSocketGetThread(TServerSocket&,
                                                                   std::shared_ptr<TClientSocket> socket)
{
    return std::make_unique<TConnectionHandler>(std::move(socket));
}

void TMainWindow::FormClose()
{
    if (!Conf)
        return;
    Conf->top = y();
    Conf->left = x();
    Conf->height = height();
    Conf->width = width();
}

void TMainWindow::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    mainTimer->stop();

    // Every step runs even when one before it failed, so that the open files
    // are finished and the settings saved whatever happens.
    const auto step = [](auto&& action) {
        try {
            action();
        } catch (const std::exception& e) {
            LogShownError(QString::fromUtf8(e.what()));
        } catch (...) {
            LogShownError(QStringLiteral("Unknown error"));
        }
    };
    step([] { CaptureLayer().Stop(); });
    step([this] { serverSocket.reset(); });
    connectCountLock.reset();
    if (ChannelsObjects) {
        step([] { ChannelsObjects->Clear(); });
        delete ChannelsObjects;
        ChannelsObjects = nullptr;
    }
    step([] {
        delete RecDevices;
        RecDevices = nullptr;
    });
    delete RecDevInfoList;
    RecDevInfoList = nullptr;
    if (Conf) {
        step([] { Conf->SaveSettings(); });
        delete Conf;
        Conf = nullptr;
    }
}

void TMainWindow::FormActivate()
{
    if (Conf && Conf->devices.empty())
        MenuDevicesClick();
}

void TMainWindow::FormPaint()
{
    LabelNoRecChans->setVisible(Conf && Conf->channels.empty());
}

void TMainWindow::mainTimerTimer()
{
    Guarded([] {
        if (ChannelsObjects)
            ChannelsObjects->Tick();
    });
    // A tick may have deleted a channel.
    FormPaint();
}

void TMainWindow::MenuDevicesClick()
{
    if (!Conf || !ChannelsObjects)
        return;
    // The timer runs again on every way out of here.
    struct TTimerOn {
        QTimer* timer;
        ~TTimerOn() { timer->start(); }
    };

    {
        TTimerOn timerOn{mainTimer};
        mainTimer->stop();
        Conf->saveCountdown = 0;
        TLockGuard guard(Conf->confLock);
        Conf->SaveSettings();
    }

    TFormConfDevices dialog(this);
    auto workConf = std::make_unique<TConf>();
    dialog.workConf = workConf.get();
    workConf->LoadSettings();
    if (dialog.exec() != QDialog::Accepted)
        return;

    TTimerOn timerOn{mainTimer};
    mainTimer->stop();
    workConf->SaveSettings();
    workConf.reset();
    // Once the set is being torn down, the rest must follow: a file that
    // fails to finish must not leave the program without devices and
    // channels. The first failure is reported at the end.
    TFirstError errors;
    errors.Run([] { ChannelsObjects->Clear(); });
    errors.Run([] {
        delete RecDevices;
        RecDevices = nullptr;
    });
    errors.Run([] {
        TLockGuard guard(Conf->confLock);
        Conf->LoadSettings();
    });
    errors.Run([] {
        RecDevices = new TRecDevices;
        RecDevices->OpenAll();
    });
    errors.Run([] { ChannelsObjects->Build(); });
    FormPaint();
    errors.Rethrow();
}

void TMainWindow::MenuAddChannelClick()
{
    if (!Conf || !ChannelsObjects)
        return;
    TFirstError errors;
    auto record = std::make_unique<TConfChannel>();
    {
        TLockGuard guard(Conf->confLock);
        Conf->channels.push_back(std::move(record));
        const int index = static_cast<int>(Conf->channels.size()) - 1;
        // A failed save still shows the new channel; the next save writes it.
        errors.Run([index] {
            Conf->InitNewChannel(index);
            Conf->SaveSettings();
        });
    }
    mainTimer->stop();
    errors.Run([] { ChannelsObjects->Clear(); });
    errors.Run([] { ChannelsObjects->Build(); });
    mainTimer->start();
    FormPaint();
    errors.Rethrow();
}

void TMainWindow::MenuRemoteClick()
{
    TFormRemoteParams dialog(nullptr);
    if (dialog.exec() == QDialog::Accepted && serverSocket && Conf)
        serverSocket->SetActive(Conf->remoteEnabled);
}

void TMainWindow::MenuAboutClick()
{
    TFormAbout dialog(this);
    dialog.exec();
}

void TMainWindow::closeEvent(QCloseEvent* event)
{
    FormClose();
    event->accept();
}

void TMainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (activated_)
        return;
    activated_ = true;
    // Once the window is up and has taken the focus.
    QTimer::singleShot(0, this, [this] {
        if (QWidget* box = ErrorBoxWidget(); box && box->isVisible())
            box->raise();
        Guarded([this] { FormActivate(); });
    });
}

void TMainWindow::paintEvent(QPaintEvent* event)
{
    FormPaint();
    QMainWindow::paintEvent(event);
}
