// Program entry: the capture library's check, the program with its
// heartbeat, the main window as its view (none with --headless, which runs
// on a QCoreApplication and makes no widget at all), and the event loop.
// SIGTERM, SIGINT and SIGHUP (a closed terminal or SSH session) end the
// event loop the ordinary way, so that open recordings are finished and the
// settings saved before the process ends; the window closes without asking
// about the recordings (CloseEverything). A second copy started in the same
// working folder finds the first and leaves at once.
#include "app/Program.h"
#include "platform/EventLog.h"
#include "platform/FileIo.h"
#include "platform/InstanceLock.h"
#include "platform/SystemdNotify.h"
#include "shell/CaptureCheck.h"
#include "shell/CommandLine.h"
#include "ui/ErrorBox.h"
#include "recall/RecallWindow.h"
#include "shell/MainWindow.h"
#include "shell/UserReports.h"
#include "ui/AppSetup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cstring>
#include <filesystem>
#include <string>
#include <iostream>

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

// The program's file version, stamped into its own ELF section so that
// ReadFileVersion can find it in the executable file.
__attribute__((section(".kestrova_version"), used)) static const char kFileVersion[] = KESTROVA_FILE_VERSION;

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool InstallSignalPipe()
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
           sigaction(SIGHUP, &action, nullptr) == 0;
}

// Two copies in one folder would record every transmission twice and
// overwrite each other's settings. The second one says so and leaves
// without touching anything; false then.
bool TakeWorkingFolder(TInstanceLock& lock, bool headless)
{
    pid_t holder = 0;
    int error = 0;
    switch (lock.Acquire(".", holder, error)) {
    case TInstanceLock::TResult::Taken:
        return true;
    case TInstanceLock::TResult::Failed:
        // A folder we cannot lock in is no reason not to record.
        std::cerr << "Warning: cannot lock " << TInstanceLock::kFileName << ": " << std::strerror(error)
                  << std::endl;
        return true;
    case TInstanceLock::TResult::Busy:
        break;
    }
    QString message = QStringLiteral("Программа уже запущена в этой папке");
    if (holder > 0)
        message += QStringLiteral(" (процесс %1)").arg(holder);
    LogShownError(message);
    const QString platform = headless ? QString() : QGuiApplication::platformName();
    if (!headless && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Kestrova"), message, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    return false;
}

// One line for `systemctl status`: what the program has in hand.
std::string StatusLine(const TProgram& program)
{
    const TChannelsObjects* channels = program.Channels();
    const TRecDevices* devices = program.Devices();
    int capturing = 0;
    if (devices != nullptr)
        for (const auto& device : devices->items)
            capturing += device->ready ? 1 : 0;
    return std::to_string(channels ? channels->recChannels.size() : 0) + " channels, " + std::to_string(capturing) +
           " of " + std::to_string(devices ? devices->items.size() : 0) + " devices capturing";
}

} // namespace

int main(int argc, char** argv)
{
    TCommandLine options;
    if (const int status = RunCommandLine(argc, argv, options); status >= 0)
        return status;
    if (!options.workdir.empty()) {
        // A folder made here holds settings.ini and the recordings: the
        // program's own.
        (void)MakeFolders(options.workdir, kPrivateFolderMode);
        if (::chdir(options.workdir.c_str()) != 0) {
            std::cerr << "kestrova: cannot work in " << options.workdir << ": " << std::strerror(errno) << std::endl;
            return 1;
        }
    }
    SetHeadless(options.headless);
    // Without a window there is no GUI at all: no platform plugin, no
    // display, no widget.
    std::unique_ptr<QCoreApplication> app;
    if (options.headless) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        ChooseMediaBackend();
        app = std::make_unique<QApplication>(argc, argv);
        QFont uiFont = QApplication::font();
        uiFont.setPixelSize(11);
        QApplication::setFont(uiFont);
        QApplication::setWindowIcon(ProgramIcon());
    }
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    const std::unique_ptr<QTranslator> qtTexts = InstallQtTranslations();
    if (!qtTexts)
        LogEvent(TLogLevel::Warning, "Qt's Russian texts not found in " + QtTranslationsFolder().toStdString() +
                                         "; its own buttons and menus stay in English");

    TInstanceLock instanceLock;
    if (!TakeWorkingFolder(instanceLock, options.headless))
        return 1;

    const bool signalsHandled = InstallSignalPipe();
    LogEvent(TLogLevel::Info, "Kestrova " + std::string(kFileVersion) + " started in " +
                                  std::filesystem::current_path().string() + " (pid " +
                                  std::to_string(::getpid()) + ")");

    if (!CaptureLibraryFits())
        return 0;

    TProgram program;
    ReportToUser(program);
    if (!options.tickTrace.empty()) {
        try {
            program.TraceTicks(options.tickTrace);
        } catch (const std::exception& e) {
            std::cerr << "kestrova: " << e.what() << std::endl;
            return 1;
        }
    }
    std::unique_ptr<TMainWindow> form;
    if (!options.headless)
        form = std::make_unique<TMainWindow>(program);
    // A failing step is reported and the steps after it are skipped; the
    // program (and its window) comes up all the same.
    Guarded([&] { program.Start(form ? form->StartHooks() : TProgram::TStartHooks{}); });
    if (form)
        form->FormPaint();

    std::unique_ptr<QSocketNotifier> notifier;
    if (signalsHandled) {
        notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [&form] {
            char bytes[16];
            while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
            }
            CloseEverything(form.get());
        });
    }

    if (form)
        form->show();
    SystemdNotifier().Ready(StatusLine(program));
    QCoreApplication::exec();
    SystemdNotifier().Stopping();

    notifier.reset();
    program.Shutdown(); // the rows go while the window still stands
    form.reset();
    DestroyErrorBox();
    LogEvent(TLogLevel::Info, "Kestrova stopped");
    return 0;
}
