// Where the keyboard focus is in a dialog, by control name, for tests that
// walk a form with Tab as a user would.
#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>

// The object name of the control inside `dialog` that has the focus: the
// focused widget itself or, for a part of a control (a spin box's field),
// the nearest control of ours it sits in. "(outside)" when the focus is not in
// the dialog, "(none)" when no widget has it.
inline QString FocusedControl(const QWidget& dialog)
{
    const QWidget* w = QApplication::focusWidget();
    if (!w)
        return QStringLiteral("(none)");
    if (!dialog.isAncestorOf(w))
        return QStringLiteral("(outside)");
    // Qt names the inner parts of its controls "qt_…".
    while (w != &dialog && (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_"))))
        w = w->parentWidget();
    return w == &dialog ? QStringLiteral("(unnamed)") : w->objectName();
}
