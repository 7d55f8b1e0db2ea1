// The channel parameters dialog: one channel's name, input device and side,
// switch timing, pre-record and minimum length, file settings and alarm
// limits; also the place from which a channel is deleted.
//
// The dialog works on a copy of the channel's record and touches nothing
// else: what OK does with the edits is the caller's (onOk).
#pragma once

#include "config/Conf.h"
#include "dialogs/DialogForm.h"

#include <QDate>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;

// A device the channel may record from: one of the opened devices.
struct TDeviceChoice {
    std::string name;
    int32_t sampleRate = 0;
};

// A new file is started at the latest after this many minutes.
inline constexpr uint32_t kMaxFileMinutesLimit = 1440;

// The alarm limits of a channel, in minutes; 0 is off.
inline constexpr int32_t kSilenceAlarmMinutesLimit = 10080; // a week
inline constexpr int32_t kOpenAlarmMinutesLimit = 1440;
inline constexpr int32_t kDeadAlarmMinutesLimit = 1440;

// The file length as typed ("0" to "1440", blanks around it allowed), or
// nothing.
std::optional<uint32_t> ParseMaxFileMinutes(const QString& text);

// Why the dialog's OK refuses `edited`, as the user is told, or nothing.
// `maxFileMinutes` is the file length as typed; an mp3BitRate of 0 means
// that none is chosen. An MP3 channel's bit rate must be one that the
// chosen device's sample rate carries. The alarm limits must lie within
// theirs.
std::optional<QString> ValidateChannelParams(const TConfChannel& edited, const std::vector<TDeviceChoice>& devices,
                                             const QString& maxFileMinutes);

class TFormChannelParams : public TDialogForm {
    Q_OBJECT
public:
    // `channel` is the record the dialog shows; `devices` those it offers.
    TFormChannelParams(const TConfChannel& channel, std::vector<TDeviceChoice> devices, QWidget* owner = nullptr);

    // Runs on OK with the checked edits, before the dialog closes; an error
    // it throws goes to the error box and keeps the dialog open. Unset, OK
    // only closes the dialog.
    std::function<void(const TConfChannel& edited)> onOk;

    // The record as it was given.
    const TConfChannel& Channel() const { return channel_; }
    // The record with the user's edits, as the last accepted OK left it.
    const TConfChannel& Edited() const { return edited_; }
    // The user confirmed "Удалить канал"; the dialog closed as accepted.
    bool DeleteRequested() const { return deleteRequested_; }

    void FormShow() override;

    // Seconds as the value labels show them: shortest form, the locale's
    // decimal separator, then " сек.".
    static QString SecondsText(double seconds);

    // The folder that the recordings of `day` go to for a channel path as
    // typed: relative paths start in the working folder. Empty for an empty
    // path.
    static QString RecordingFolder(const QString& path, const QDate& day);

private:
    void ButtonOkClick();
    void ButtonDelClick();
    void ComboBoxDeviceChange();
    void ComboBoxRecModeChange();
    void EditPathChange();
    void ShowTimingValues();
    // The record as the controls have it.
    TConfChannel FromControls() const;
    double BlockSeconds(int blocks) const;

    TConfChannel channel_;
    TConfChannel edited_;
    std::vector<TDeviceChoice> devices_;
    bool deleteRequested_ = false;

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

    QGroupBox* GroupBoxAlarms;
    QSpinBox* SpinBoxSilenceAlarm;
    QSpinBox* SpinBoxOpenAlarm;
    QSpinBox* SpinBoxDeadAlarm;
};
