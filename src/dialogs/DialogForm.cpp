/*
 * Gives every form its shared behaviour. Each time the program shows a form, it is centred, its OK
 * button becomes the default, the first control gets the focus and FormShow fills it. Escape can
 * be swallowed.
 */
#include "dialogs/DialogForm.h"

#include "ui/ErrorBox.h"

#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QWidget>

TDialogForm::TDialogForm(QWidget* owner, TEscape escape) : QDialog(owner), escape_(escape)
{
    setFont(FormFont());
}

void TDialogForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show is the window system mapping the window again, so the form is not
    // refilled and the user's edits survive.
    if (event->spontaneous())
        return;
    CentreOnScreen(this);
    MakeOkTheDefault();
    if (firstFocus)
        firstFocus->setFocus();
    Guarded([this] { FormShow(); });
}

void TDialogForm::MakeOkTheDefault()
{
    // Left to Qt, the default would be whichever button had the focus last,
    // and that may be Cancel.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        const bool ok = button->text() == QLatin1String("OK");
        button->setAutoDefault(false);
        button->setDefault(ok);
    }
}

void TDialogForm::keyPressEvent(QKeyEvent* event)
{
    if (escape_ == TEscape::Ignored && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
