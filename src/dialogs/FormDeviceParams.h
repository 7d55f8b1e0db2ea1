// Device parameters dialog: sample rate and the software gain of each side
// of one device in use. OK writes straight into the record it was given.
#pragma once

#include "dialogs/DialogForm.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class TConfDevice;

class TFormDeviceParams : public TDialogForm {
    Q_OBJECT
public:
    explicit TFormDeviceParams(QWidget* owner);

    // Set by the caller before the dialog is shown; not owned.
    TConfDevice* confDevice = nullptr;

    QGroupBox* GroupBoxDevice; // titled with the device's name
    QLabel* LabelSampleRate;
    QComboBox* comboBoxSampleRate;
    QLabel* LabelRateUnit; // "Гц" after the list
    QLabel* LabelSRWarn1;
    QLabel* LabelSRWarn2;
    QGroupBox* GroupBoxGain;
    QSlider* trackBarGainL;
    QLabel* LabelGainL;
    QSlider* trackBarGainR;
    QLabel* LabelGainR;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    void FormShow() override;
    void comboBoxSampleRateChange();
    void trackBarGainLChange();
    void trackBarGainRChange();
    void ButtonOkClick();
};
