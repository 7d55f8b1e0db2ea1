// The channel parameters dialog: one channel's name, input device and side,
// switch timing, pre-record and minimum length, and file settings; also the
// place from which a channel is deleted.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class TRecChannel;

class TFormChannelParams : public QDialog {
    Q_OBJECT
public:
    explicit TFormChannelParams(QWidget* owner = nullptr);

    TRecChannel* recChannel = nullptr; // not owned; set before the dialog is shown

    QLineEdit* EditName;
    QGroupBox* GroupBoxDevice;
    QGroupBox* GroupBoxTiming;
    QGroupBox* GroupBoxFiles;
    QPushButton* ButtonOk;
    QPushButton* ButtonDel;
    QPushButton* ButtonCancel;

    QComboBox* ComboBoxDevice;
    QComboBox* ComboBoxStereoChan;
    QLabel* LabelSampleRate;

    QSlider* TrackBarTimeOn;
    QLabel* LabelTimeOn;
    QSlider* TrackBarTimeOff;
    QLabel* LabelTimeOff;
    QSlider* TrackBarPreRec;
    QLabel* LabelPreRec;
    QSlider* TrackBarMinDur;
    QLabel* LabelMinDur;
    QCheckBox* checkBoxRemoveSilence;

    QComboBox* ComboBoxRecMode;
    QLabel* LabelMp3BitRate;
    QComboBox* ComboBoxBitRate;
    QLineEdit* EditPath;
    QLineEdit* EditPrefix;
    QCheckBox* CheckBoxAddDate;
    QLineEdit* EditSuffix;

    void FormShow();
    void ButtonOkClick();
    void ButtonDelClick();
    void ComboBoxDeviceChange();
    void ComboBoxRecModeChange();
    void TrackBarTimeOnChange();
    void TrackBarTimeOffChange();
    void TrackBarPreRecChange();
    void TrackBarMinDurChange();

    // Seconds as the value labels show them: shortest form, the locale's
    // decimal separator, then " сек.".
    static QString SecondsText(double seconds);

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool shown_ = false;
};
