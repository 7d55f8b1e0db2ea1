// Device parameters dialog: sample rate and the software gain of each side
// of one device in use. OK writes straight into the record it was given.
#pragma once

#include <QDialog>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class TConfDevice;

class TFormDeviceParams : public QDialog {
    Q_OBJECT
public:
    explicit TFormDeviceParams(QWidget* owner);

    // Set by the caller before the dialog is shown; not owned.
    TConfDevice* confDevice = nullptr;

    QGroupBox* GroupBox1;
    QLabel* LabelSampleRate;
    QComboBox* comboBoxSampleRate;
    QLabel* LabelSRWarn1;
    QLabel* LabelSRWarn2;
    QGroupBox* GroupBox2;
    QLabel* Label1;
    QSlider* trackBarGainL;
    QLabel* LabelGainL;
    QLabel* Label2;
    QSlider* trackBarGainR;
    QLabel* LabelGainR;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    void FormShow();
    void comboBoxSampleRateChange();
    void trackBarGainLChange();
    void trackBarGainRChange();
    void ButtonOkClick();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
