// The channel parameters dialog: one channel's name, input device and side,
// switch timing, pre-record and minimum length, and file settings; also the
// place from which a channel is deleted.
#pragma once

#include "dialogs/DialogForm.h"

#include <QDate>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class TRecChannel;
class TRecDevices;

class TFormChannelParams : public TDialogForm {
    Q_OBJECT
public:
    explicit TFormChannelParams(QWidget* owner = nullptr);

    TRecChannel* recChannel = nullptr; // not owned; set before the dialog is shown
    TRecDevices* devices = nullptr;    // not owned; the devices to offer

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
    QLineEdit* EditFolder; // read-only: where today's files go
    QLineEdit* EditPrefix;
    QCheckBox* CheckBoxAddDate;
    QLineEdit* EditSuffix;
    QCheckBox* CheckBoxTags;
    QLineEdit* EditMaxFileMinutes;

    void FormShow() override;
    void ButtonOkClick();
    void ButtonDelClick();
    void ComboBoxDeviceChange();
    void ComboBoxRecModeChange();
    void EditPathChange();
    void TrackBarTimeOnChange();
    void TrackBarTimeOffChange();
    void TrackBarPreRecChange();
    void TrackBarMinDurChange();

    // Seconds as the value labels show them: shortest form, the locale's
    // decimal separator, then " сек.".
    static QString SecondsText(double seconds);

    // The folder that the recordings of `day` go to for a channel path as
    // typed: relative paths start in the working folder. Empty for an empty
    // path.
    static QString RecordingFolder(const QString& path, const QDate& day);

    // A new file is started at the latest after this many minutes.
    static constexpr uint32_t kMaxFileMinutesLimit = 1440;
};
