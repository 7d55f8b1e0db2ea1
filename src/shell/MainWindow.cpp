/*
 * Builds the recorder's main window: a menu bar, an alarm strip above a scrolling panel of channel
 * rows, and a status bar. StartHooks gives TProgram a panel adapter, through which the program
 * sizes the panel and makes one TChannelIndicator row per channel. Each tick of the program then
 * refreshes the no-channels label, the alarm strip and the status bar. The menu actions run
 * through Guarded and mostly open a dialog over the program's configuration. Closing asks before
 * stopping busy channels unless a session end, a quit or CloseWithoutQuestion has set
 * closeWithoutQuestion_. CloseEverything rejects open dialogs first and then closes without the
 * question.
 */
#include "shell/MainWindow.h"

#include "shell/AlarmStrip.h"
#include "shell/StatusBar.h"
#include "shell/UserReports.h"

#include "capture/RecDevices.h"
#include "config/Conf.h"
#include "dialogs/FormAbout.h"
#include "dialogs/FormAlarmParams.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormRemoteParams.h"
#include "dialogs/FormStorageParams.h"
#include "recall/RecallWindow.h"
#include "remote/ServerSocket.h"
#include "ui/ErrorBox.h"
#include "rows/ChannelIndicator.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QPushButton>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

// The scrolling client area: the panel always spans the visible width, and
// the window scrolls vertically when the panel is taller than that.
class TScrollBox : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    // Runs after the base class has laid out the viewport, so FitWidth sees the new viewport
    // width.
    void resizeEvent(QResizeEvent* event) override
    {
        QScrollArea::resizeEvent(event);
        FitWidth();
    }
    // The viewport can change width while the scroll area keeps its size, for example when the
    // vertical scroll bar appears. Catching the viewport's own resize keeps the panel fitted then
    // too.
    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            FitWidth();
        return QScrollArea::viewportEvent(event);
    }

private:
    // Only the width follows the viewport, because widgetResizable is off. SetChannelCount sets
    // the height, and the vertical bar shows when that height exceeds the viewport's.
    void FitWidth()
    {
        if (QWidget* content = widget(); content && content->width() != viewport()->width())
            content->resize(viewport()->width(), content->height());
    }
};

// Runs `action` on every way out of a scope.
template <class F>
class TOnExit {
public:
    // The action is also run when the scope is left by an exception. MenuDevicesClick and
    // MenuAddChannelClick rely on this to refresh the label.
    explicit TOnExit(F action) : action_(std::move(action)) {}
    ~TOnExit() { action_(); }
    // Not copyable, so the action runs exactly once, from the one object that holds it.
    TOnExit(const TOnExit&) = delete;
    TOnExit& operator=(const TOnExit&) = delete;

private:
    F action_;
};

} // namespace

// ------------------------------------------------------------------ panel

void TMainWindow::TPanelAdapter::SetChannelCount(int channelCount)
{
    // Each row takes 32 pixels, plus 3: four channels give a panel 131 pixels high. The width
    // stays as FitWidth set it.
    form_.PanelChannels->resize(form_.PanelChannels->width(), channelCount * 32 + 3);
}

std::unique_ptr<TChannelRow> TMainWindow::TPanelAdapter::MakeRow(TRecChannel* recChannel, int index)
{
    // Configuration() is dereferenced here, so rows can be made only while the program has a
    // configuration.
    return std::make_unique<TChannelIndicator>(form_.PanelChannels, recChannel, index,
                                               *form_.program_.Configuration(), form_.program_.Alarms());
}

// ------------------------------------------------------------------ form

TMainWindow::TMainWindow(TProgram& program, QWidget* parent)
    : QMainWindow(parent), program_(program)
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
    MenuAlarms = MenuSettings->addAction(QStringLiteral("Сигнализация"));
    MenuStorage = MenuSettings->addAction(QStringLiteral("Хранение записей"));
    MenuCalls = menuBar()->addAction(QStringLiteral("Записи"));
    MenuHelp = menuBar()->addMenu(QStringLiteral("Помощь"));
    MenuAbout = MenuHelp->addAction(QStringLiteral("О программе"));

    // The client area is a column: the alarm strip, then the channels.
    auto* client = new QWidget(this);
    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    StripAlarms = new TAlarmStrip(program_.Alarms(), client);
    column->addWidget(StripAlarms);

    ScrollBoxChannels = new TScrollBox(client);
    ScrollBoxChannels->setFrameShape(QFrame::NoFrame);
    ScrollBoxChannels->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScrollBoxChannels->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ScrollBoxChannels->verticalScrollBar()->setTracking(true);
    // The panel's size is kept by hand: FitWidth sets its width and SetChannelCount its height.
    ScrollBoxChannels->setWidgetResizable(false);
    column->addWidget(ScrollBoxChannels, 1);
    setCentralWidget(client);

    // Made without a parent; setWidget then hands it to the scroll area.
    PanelChannels = new QWidget;
    PanelChannels->setGeometry(0, 0, 462, 109);
    ScrollBoxChannels->setWidget(PanelChannels);

    // The label sits on the viewport beside the panel rather than inside it, so it stays in place
    // while the panel scrolls. raise keeps it drawn above the panel.
    LabelNoRecChans = new QLabel(QStringLiteral("Не настроены каналы"), ScrollBoxChannels->viewport());
    LabelNoRecChans->setTextFormat(Qt::PlainText); // like every label of the program
    QFont labelFont = formFont;
    labelFont.setPixelSize(16);
    LabelNoRecChans->setFont(labelFont);
    QPalette labelPalette = LabelNoRecChans->palette();
    labelPalette.setColor(QPalette::WindowText, Qt::red);
    LabelNoRecChans->setPalette(labelPalette);
    // At least 167 pixels wide, or wider when the text needs it.
    LabelNoRecChans->setGeometry(210, 50, std::max(167, LabelNoRecChans->sizeHint().width()), 20);
    LabelNoRecChans->raise();

    BarStatus = new TStatusBar(program_, this);
    setStatusBar(BarStatus);
    connect(BarStatus, &TStatusBar::alarmsClicked, this, &TMainWindow::ShowAlarms);

    // The desktop session ends: the session manager asks for the data
    // first and then ends the program, which may close the window; from
    // then on closing does not ask, as on a signal (the same once the event
    // loop is quitting). A logout cancelled after that leaves the window
    // closing without the question.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this] { closeWithoutQuestion_ = true; });
    connect(qGuiApp, &QGuiApplication::aboutToQuit, this, [this] { closeWithoutQuestion_ = true; });

    // Every menu action runs through Guarded, as the deferred FormActivate does.
    connect(MenuDevices, &QAction::triggered, this, [this] { Guarded([this] { MenuDevicesClick(); }); });
    connect(MenuAddChannel, &QAction::triggered, this, [this] { Guarded([this] { MenuAddChannelClick(); }); });
    connect(MenuRemote, &QAction::triggered, this, [this] { Guarded([this] { MenuRemoteClick(); }); });
    connect(MenuAlarms, &QAction::triggered, this, [this] { Guarded([this] { MenuAlarmsClick(); }); });
    connect(MenuStorage, &QAction::triggered, this, [this] { Guarded([this] { MenuStorageClick(); }); });
    connect(MenuCalls, &QAction::triggered, this, [this] { Guarded([this] { MenuCallsClick(); }); });
    connect(MenuAbout, &QAction::triggered, this, [this] { Guarded([this] { MenuAboutClick(); }); });

    ReportToUser(program_);
    connect(&program_, &TProgram::ticked, this, [this] {
        // A tick may have deleted a channel.
        FormPaint();
        // A look at the book's generation; the lines are made only when an
        // alarm was raised, cleared or acknowledged.
        StripAlarms->Refresh();
        BarStatus->Tick();
    });
    // Filled once here, so the strip is right before the first tick arrives.
    StripAlarms->Refresh();
}

TMainWindow::~TMainWindow()
{
    // The program's rows were made over this window's panel through TPanelAdapter, so they are
    // dropped while the window's widgets still exist.
    program_.DropRows();
}

TProgram::TStartHooks TMainWindow::StartHooks()
{
    TProgram::TStartHooks hooks;
    // The adapter refers to this window, so the hooks hold only while the window lives.
    hooks.panel = &panelAdapter_;
    // The saved position and size are applied once the program has its configuration. FormClose
    // copies them back into that configuration.
    hooks.configured = [this](const TConf& conf) {
        move(conf.left, conf.top);
        resize(conf.width, conf.height);
    };
    return hooks;
}

// Only copies the geometry into the configuration; nothing is written to disk here.
void TMainWindow::FormClose()
{
    TConf* conf = program_.Configuration();
    if (!conf)
        return;
    conf->top = y();
    conf->left = x();
    conf->height = height();
    conf->width = width();
}

void TMainWindow::FormActivate()
{
    // Without a window there is nobody to choose; the settings file must.
    if (Headless())
        return;
    // With no input device set, the device dialog opens as soon as the window first shows.
    if (const TConf* conf = program_.Configuration(); conf && conf->devices.empty())
        MenuDevicesClick();
}

void TMainWindow::FormPaint()
{
    const TConf* conf = program_.Configuration();
    // Hidden when there is no configuration at all. Called from paintEvent and on every tick.
    LabelNoRecChans->setVisible(conf && conf->channels.empty());
}

void TMainWindow::MenuDevicesClick()
{
    if (!program_.Configuration() || !program_.Channels())
        return;
    // The current state is saved first, so the separate copy that LoadSettings reads below matches
    // it. The dialog edits that copy, and only an accepted dialog reaches ApplyDevices.
    program_.SaveNow();

    TFormConfDevices dialog(program_.Catalogue(), this);
    auto workConf = std::make_unique<TConf>();
    dialog.workConf = workConf.get();
    workConf->LoadSettings();
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The label follows the channels also when the rebuild failed.
    TOnExit paint([this] { FormPaint(); });
    program_.ApplyDevices(*workConf);
}

void TMainWindow::MenuAddChannelClick()
{
    if (!program_.Configuration() || !program_.Channels())
        return;
    // Set before AddChannel, so the label is refreshed even when adding the channel or its dialog
    // throws.
    TOnExit paint([this] { FormPaint(); });
    program_.AddChannel();
    // A new channel has no device yet: its dialog asks for one at once.
    OpenNewChannelDialog(*program_.Channels());
}

void TMainWindow::MenuRemoteClick()
{
    TConf* conf = program_.Configuration();
    if (!conf)
        return;
    // The dialog edits the live configuration. Only an accepted dialog turns the listener on or
    // off, following remoteEnabled.
    TFormRemoteParams dialog(*conf, nullptr);
    // The count of remote connections open at this moment, for the dialog to show.
    dialog.connectionsNow = program_.RemoteConnections();
    if (dialog.exec() == QDialog::Accepted && program_.Listener())
        program_.Listener()->SetActive(conf->remoteEnabled);
}

void TMainWindow::MenuStorageClick()
{
    if (!program_.Configuration())
        return;
    // The dialog edits the live configuration; its result is not looked at here.
    TFormStorageParams dialog(*program_.Configuration(), this);
    dialog.exec();
}

void TMainWindow::MenuAlarmsClick()
{
    if (!program_.Configuration())
        return;
    TFormAlarmParams dialog(*program_.Configuration(), this);
    dialog.exec();
}

void TMainWindow::MenuAboutClick()
{
    const TConf* conf = program_.Configuration();
    // Without a configuration the dialog gets an empty version.
    TFormAbout dialog(conf ? conf->version : std::string(), this);
    dialog.exec();
}

void TMainWindow::CloseWithoutQuestion()
{
    // Set before close(), so closeEvent skips the question.
    closeWithoutQuestion_ = true;
    close();
}

int TMainWindow::BusyChannels() const
{
    const TChannelsObjects* channels = program_.Channels();
    if (!channels)
        return 0;
    int busy = 0;
    // A channel counts once whether it records, has VOX on or records by hand. Empty entries are
    // skipped.
    for (const auto& channel : channels->recChannels)
        if (channel && (channel->recording || channel->voxEnabled || channel->manualRec))
            ++busy;
    return busy;
}

QString TMainWindow::CloseQuestion(int busyChannels)
{
    // The Russian plural forms. The last two digits 11 to 14 always take "каналов": 12 and 113
    // give "каналов", 21 gives "канал", 3 and 22 give "канала", and 5 and 0 give "каналов".
    const int lastTwo = busyChannels % 100;
    const int last = busyChannels % 10;
    const char* word = "каналов";
    if (lastTwo < 11 || lastTwo > 14) {
        if (last == 1)
            word = "канал";
        else if (last >= 2 && last <= 4)
            word = "канала";
    }
    return QStringLiteral("Идёт запись (%1 %2). Закрыть программу и остановить запись?")
        .arg(busyChannels)
        .arg(QString::fromUtf8(word));
}

void TMainWindow::ShowAlarms()
{
    // Refreshed first so the lines are current; with no lines nothing is shown.
    StripAlarms->Refresh();
    if (StripAlarms->Lines().empty())
        return;
    StripAlarms->show();
    // Focus goes to the first acknowledge button that is visible within the strip, or else to the
    // strip itself.
    for (const TAlarmStrip::TLine& line : StripAlarms->Lines())
        if (line.ButtonAcknowledge && line.ButtonAcknowledge->isVisibleTo(StripAlarms)) {
            line.ButtonAcknowledge->setFocus(Qt::OtherFocusReason);
            return;
        }
    StripAlarms->setFocus(Qt::OtherFocusReason);
}

void TMainWindow::closeEvent(QCloseEvent* event)
{
    // The question is skipped while the session is being saved, as well as after a forced close.
    if (!closeWithoutQuestion_ && !qGuiApp->isSavingSession()) {
        if (const int busy = BusyChannels(); busy > 0) {
            QMessageBox box(QMessageBox::Question, QStringLiteral("Kestrova"), CloseQuestion(busy),
                            QMessageBox::Yes | QMessageBox::No, this);
            box.setTextFormat(Qt::PlainText);
            box.button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
            box.button(QMessageBox::No)->setText(QStringLiteral("Нет"));
            box.setDefaultButton(QMessageBox::No);
            box.setEscapeButton(QMessageBox::No);
            // A signal that came while the question was open ends the
            // program all the same.
            if (box.exec() != QMessageBox::Yes && !closeWithoutQuestion_) {
                event->ignore();
                return;
            }
        }
    }
    // The geometry is kept for every accepted close, asked or forced.
    FormClose();
    // The program ends with the last window closed: the recordings window
    // must not keep it running once the main window is gone.
    if (recallWindow_)
        recallWindow_->close();
    event->accept();
}

void TMainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Only the first show sets up the deferred activation. Later shows, for example after the
    // window was minimised, do nothing more.
    if (activated_)
        return;
    activated_ = true;
    // Once the window is up and has taken the focus.
    QTimer::singleShot(0, this, [this] {
        // A visible error box is put back above the newly shown window.
        if (QWidget* box = ErrorBoxWidget(); box && box->isVisible())
            box->raise();
        Guarded([this] { FormActivate(); });
    });
}

void TMainWindow::paintEvent(QPaintEvent* event)
{
    // Runs before the base class paints, so the label's visibility is right for this paint.
    FormPaint();
    QMainWindow::paintEvent(event);
}

void TMainWindow::MenuCallsClick()
{
    // Made once, with this window as parent, and then reused. closeEvent closes it along with the
    // main window.
    if (!recallWindow_)
        recallWindow_ = new TRecallWindow(program_, this);
    recallWindow_->show();
    recallWindow_->raise();
    recallWindow_->activateWindow();
}

void CloseEverything(TMainWindow* mainWindow)
{
    // Without a window, the event loop is only told to quit.
    if (!mainWindow) {
        QCoreApplication::quit();
        return;
    }
    // Open modal dialogs are rejected one at a time. A rejected dialog is hidden, so the next call
    // finds the one below it. The 64 rounds bound the loop if a dialog stays active.
    for (int guard = 0; guard < 64; ++guard) {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            break;
        dialog->reject();
    }
    // Then any visible modeless dialogs are rejected too.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible())
            dialog->reject();
    }
    // Closes without the question, which stores the geometry and closes the recordings window
    // before the event loop quits.
    mainWindow->CloseWithoutQuestion();
    QCoreApplication::quit();
}
