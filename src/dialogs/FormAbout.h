// About box: the program's name, version and purpose.
#pragma once

#include "dialogs/DialogForm.h"

class QLabel;
class QPushButton;

class TFormAbout : public TDialogForm {
    Q_OBJECT
public:
    explicit TFormAbout(QWidget* owner);

    QLabel* LabelProgramName;
    QLabel* LabelVersion;
    QPushButton* ButtonOk;

private:
    void FormCreate();
};
