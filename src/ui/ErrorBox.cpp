#include "ui/ErrorBox.h"

#include "platform/EventLog.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include <cstdio>

namespace {

QPointer<QMessageBox> errorBox;

QString BoxTitle()
{
    return QApplication::applicationDisplayName();
}

} // namespace

void LogShownError(const QString& message)
{
    // A box may tell several things at once (two devices lost in one tick):
    // each of its lines is a log line of its own.
    for (const QString& line : message.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        LogEvent(TLogLevel::Error, line.toStdString());
}

namespace {
bool headlessRun = false;
}

void SetHeadless(bool headless) { headlessRun = headless; }

bool Headless() { return headlessRun; }

void ShowErrorBox(const QString& message)
{
    if (headlessRun) {
        LogShownError(message);
        return;
    }
    // A box opened from a tick must stay reachable while a modal dialog is up
    // (modal dialogs block every window that is not their child), and must
    // not block the main window otherwise.
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == errorBox.data())
        owner = nullptr;

    // Every error that reaches the box is an event of its own (what repeats
    // at every tick is held back before it gets here), so it is logged even
    // when the box already shows the same text.
    if (errorBox && errorBox->isVisible()) {
        if (errorBox->text() != message)
            errorBox->setText(message);
        LogShownError(message);
        errorBox->raise();
        return;
    }
    if (errorBox && errorBox->parentWidget() != owner)
        delete errorBox.data();
    if (!errorBox) {
        errorBox = new QMessageBox(QMessageBox::Critical, BoxTitle(), QString(), QMessageBox::Ok, owner);
        // Messages carry file, device and channel names that anyone may have
        // chosen: rich text there could load files (an <img> of /dev/zero)
        // on the main thread.
        errorBox->setTextFormat(Qt::PlainText);
        errorBox->setWindowModality(Qt::NonModal);
        errorBox->setModal(false);
    }
    errorBox->setText(message);
    LogShownError(message);
    errorBox->show();
    errorBox->raise();
}

QWidget* ErrorBoxWidget()
{
    return errorBox.data();
}

void ShowErrorMessage(QWidget* parent, const QString& message)
{
    LogShownError(message);
    if (headlessRun)
        return;
    QMessageBox box(QMessageBox::Critical, BoxTitle(), QString(), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.exec();
}

void DestroyErrorBox()
{
    delete errorBox.data();
}
