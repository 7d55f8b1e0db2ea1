// Alarm dialog: the alarms on devices and storage (switched on together,
// each kind on its own), their limits, and the command run when any alarm
// is raised or clears. The channels' own limits are in the channel dialog.
// Edits the configuration it is given and saves it when confirmed; the
// alarm monitor takes the new values at its next step.
#pragma once

#include "dialogs/DialogForm.h"

#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class TConf;

class TFormAlarmParams : public TDialogForm {
    Q_OBJECT
public:
    // `conf` outlives the dialog.
    explicit TFormAlarmParams(TConf& conf, QWidget* owner = nullptr);

    QGroupBox* GroupBoxDevices;
    QCheckBox* CheckBoxEnable;
    QLineEdit* EditDeviceLost;
    QLineEdit* EditFreeMB;
    QCheckBox* CheckBoxOverrun;
    QCheckBox* CheckBoxRetention;
    QCheckBox* CheckBoxWriteError;
    QCheckBox* CheckBoxIndex;
    QGroupBox* GroupBoxCommand;
    QLineEdit* EditOnAlarm;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    void FormShow() override;
    void ButtonOkClick();

    static constexpr int32_t kMaxDeviceLostSeconds = 86400;
    static constexpr int32_t kMaxFreeMB = 1 << 30;

private:
    // The controls that matter only while the device and storage alarms are on.
    void ShowEnabled(bool on);

    TConf& conf_;
};
