// What the program's forms share: their font, where they open, how they
// come up, and the makers of their fixed-position controls.
#pragma once

#include <QDialog>
#include <QFont>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

// The UI font at 11 px, which the forms' geometry is laid out for.
QFont FormFont();

// Moves a window so that its frame is centred on its screen.
void CentreOnScreen(QWidget* window);

// The frame of the settings dialogs: a title and a close box, nothing else.
inline constexpr Qt::WindowFlags kSettingsDialogFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// Right edge of a control in its parent, where the next one on the line may start.
int RightOf(const QWidget* widget);

// A label at (left, top), as large as its text, which it shows as plain text.
QLabel* MakeLabel(QWidget* parent, const QString& text, int left, int top);

QLineEdit* MakeEdit(QWidget* parent, const QRect& bounds);

// A horizontal track bar with its ticks below it; Page Up/Down move it by 2.
QSlider* MakeTrackBar(QWidget* parent, const QRect& bounds, int minimum, int maximum, int tickInterval);

// Top of the free space inside a group box, below its title and frame line:
// where the group's first row of controls may start.
int GroupContentTop(const QGroupBox* group);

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
