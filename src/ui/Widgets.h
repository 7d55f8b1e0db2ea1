// The program's own widget helpers: the form font, placing a window, and
// the makers of fixed-position controls that the dialogs and the rows use.
#pragma once

#include <QFont>
#include <QLocale>
#include <QRect>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QSlider;
class QWidget;

// The UI font at 11 px, which the forms' geometry is laid out for.
QFont FormFont();

// Moves a window so that its frame is centred on its screen.
void CentreOnScreen(QWidget* window);

// Right edge of a control in its parent, where the next one on the line may start.
int RightOf(const QWidget* widget);

// A label at (left, top), as large as its text, which it shows as plain text.
QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top);

QLineEdit* MakeEdit(QWidget* parent, const QRect& bounds);

// A horizontal track bar with its ticks below it; Page Up/Down move it by 2.
QSlider* MakeTrackBar(QWidget* parent, const QRect& bounds, int minimum, int maximum, int tickInterval);

// A sample rate as the program shows it: "11025 Гц".
QString RateText(int hertz);

// A number with `decimals` places after a decimal comma, whatever the
// system's language: the program speaks Russian. No thousands separator.
QString DecimalCommaText(double value, int decimals);

// The locale the program's own number fields use: a decimal comma.
QLocale ProgramLocale();

// Top of the free space inside a group box, below its title and frame line:
// where the group's first row of controls may start.
int GroupContentTop(const QGroupBox* group);
