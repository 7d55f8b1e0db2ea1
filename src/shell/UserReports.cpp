/*
 * Fills the program's three error hooks, so each hands its message, turned into a QString, to the
 * error box, the event log or a message box.
 */
#include "shell/UserReports.h"

#include "app/Program.h"
#include "ui/ErrorBox.h"

void ReportToUser(TProgram& program)
{
    program.reportError = [](const std::string& message) { ShowErrorBox(QString::fromStdString(message)); };
    program.logError = [](const std::string& message) { LogShownError(QString::fromStdString(message)); };
    program.showMessage = [](const std::string& message) {
        ShowErrorMessage(nullptr, QString::fromStdString(message));
    };
}
