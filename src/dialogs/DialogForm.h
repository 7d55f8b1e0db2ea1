// What the program's forms share: their frame, how they come up, and (from
// ui/Widgets.h) their font and the makers of their fixed-position controls.
#pragma once

#include "ui/Widgets.h"

#include <QDialog>

// The frame of the settings dialogs: a title and a close box, nothing else.
inline constexpr Qt::WindowFlags kSettingsDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// A form in the form font that, each time the program shows it (not when the
// window system merely maps it again), opens centred on its screen with the
// focus on its first control and fills itself from the model.
//
// Enter means OK wherever the focus is: the form's button captioned "OK" is
// its default button, and no other button takes Enter for itself (Space
// still presses the focused one). Edits are never dropped by a stray Enter.
class TDialogForm : public QDialog {
    Q_OBJECT
public:
    // Fills the controls from the model. Runs through the error guard.
    virtual void FormShow() {}

protected:
    enum class TEscape { Rejects, Ignored };

    explicit TDialogForm(QWidget* owner, TEscape escape = TEscape::Rejects);

    // The control that takes the focus when the form opens; set by the form.
    QWidget* firstFocus = nullptr;

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void MakeOkTheDefault();

    TEscape escape_;
};
