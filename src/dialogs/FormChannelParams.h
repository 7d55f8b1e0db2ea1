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

    QLabel* Label1;
    QLineEdit* EditName;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox3;
    QGroupBox* GroupBox2;
    QPushButton* ButtonOk;
    QPushButton* ButtonDel;
    QPushButton* ButtonCancel;

    QLabel* Label10;
    QComboBox* ComboBoxDevice;
    QLabel* Label9;
    QComboBox* ComboBoxStereoChan;
    QLabel* Label2;
    QLabel* LabelSampleRate;

    QLabel* Label14;
    QLabel* Label15;
    QSlider* TrackBarTimeOn;
    QLabel* LabelTimeOn;
    QLabel* Label12;
    QLabel* Label13;
    QSlider* TrackBarTimeOff;
    QLabel* LabelTimeOff;
    QLabel* Label4;
    QSlider* TrackBarPreRec;
    QLabel* LabelPreRec;
    QLabel* Label5;
    QLabel* Label6;
    QSlider* TrackBarMinDur;
    QLabel* LabelMinDur;
    QCheckBox* checkBoxRemoveSilence;

    QLabel* Label8;
    QComboBox* ComboBoxRecMode;
    QLabel* LabelMp3BitRate;
    QComboBox* ComboBoxBitRate;
    QLabel* Label3;
    QLineEdit* EditPath;
    QLabel* Label7;
    QLineEdit* EditPrefix;
    QCheckBox* CheckBoxAddDate;
    QLabel* Label11;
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
