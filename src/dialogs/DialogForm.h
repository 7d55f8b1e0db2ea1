// What the program's forms share: their font and where they open.
#pragma once

#include <QFont>

class QWidget;

// The UI font at 11 px, which the forms' geometry is laid out for.
QFont FormFont();

// Moves a window so that its frame is centred on its screen.
void CentreOnScreen(QWidget* window);
