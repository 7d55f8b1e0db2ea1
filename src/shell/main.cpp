// Program entry: the application object, the owner of the long-lived
// objects, the main window that starts and ends them, and the event loop.
// SIGTERM and SIGINT close the main window the ordinary way, so that open
// recordings are finished and the settings saved before the process ends.
#include "app/Program.h"
#include "shell/ErrorBox.h"
#include "shell/MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>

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
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

// Dialogs first (innermost first), so that every handler waiting on one goes
// on and returns; then the main window, whose close ends the event loop.
void CloseEverything(QWidget* mainWindow)
{
    for (int guard = 0; guard < 64; ++guard) {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            break;
        dialog->reject();
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible())
            dialog->reject();
    }
    mainWindow->close();
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrova"));
    QFont uiFont = QApplication::font();
    uiFont.setPixelSize(11);
    QApplication::setFont(uiFont);

    const bool signalsHandled = InstallSignalPipe();

    TProgram program;
    auto form = std::make_unique<TMainWindow>(program);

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

    form->show();
    app.exec();

    notifier.reset();
    form.reset(); // the shut-down sequence
    DestroyErrorBox();
    return 0;
}
