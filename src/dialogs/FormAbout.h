// About box: the program's name, version and purpose.
#pragma once

#include "dialogs/DialogForm.h"

#include <string>

class QLabel;
class QPushButton;

class TFormAbout : public TDialogForm {
    Q_OBJECT
public:
    // `version`: the program's file version, empty when unknown.
    TFormAbout(const std::string& version, QWidget* owner);

    QLabel* LabelProgramName;
    QLabel* LabelVersion;
    QPushButton* ButtonOk;

private:
    std::string version_;
    void FormCreate();
};
