#include "dialogs/DialogForm.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

QFont FormFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(11);
    return font;
}

void CentreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}
