// The one place where an error that leaves a timer tick or an event handler
// reaches the user: a single non-modal error box (never stacked) plus a line
// on stderr.
#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <utility>

class QWidget;

// Without a window (--headless) nothing is shown and nothing waits for a
// user: the error box and the message boxes go to the event log only.
void SetHeadless(bool headless);
bool Headless();

// Shows `message` in the error box. While the box is up, a new message only
// replaces its text, so an error that repeats on every tick keeps one box.
void ShowErrorBox(const QString& message);

// The box, or nullptr when none has been shown yet (tests look at it).
QWidget* ErrorBoxWidget();

// Writes an error that the program shows in a box of its own to the event log.
void LogShownError(const QString& message);

// Shows a modal error message box with an OK button (input errors in the
// dialogs) and logs it.
void ShowErrorMessage(QWidget* parent, const QString& message);

// Runs `handler`; an error escaping it goes to the error box.
template <class F>
void Guarded(F&& handler)
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowErrorBox(QStringLiteral("Неизвестная ошибка"));
    }
}

// Connects `signal` of `sender` to `handler` of `receiver`, run through
// Guarded, so that no control's handler can let an error into Qt's event
// loop. The signal's arguments are dropped: handlers read their controls.
template <class Sender, class Signal, class Receiver>
QMetaObject::Connection ConnectGuarded(const Sender* sender, Signal signal, Receiver* receiver,
                                       void (Receiver::*handler)())
{
    return QObject::connect(sender, signal, receiver,
                            [receiver, handler] { Guarded([receiver, handler] { (receiver->*handler)(); }); });
}

// Frees the error box (at shut-down).
void DestroyErrorBox();
