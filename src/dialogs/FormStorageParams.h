// Storage dialog: how long recordings are kept, how much disk space stays
// free, the call log and its folder, and a command run after each finished
// recording. Edits the configuration it is given and saves it when confirmed.
#pragma once

#include "dialogs/DialogForm.h"

class QCheckBox;
class TConf;
class QGroupBox;
class QLineEdit;
class QPushButton;

class TFormStorageParams : public TDialogForm {
    Q_OBJECT
public:
    // `conf` outlives the dialog.
    explicit TFormStorageParams(TConf& conf, QWidget* owner = nullptr);

    QGroupBox* GroupBoxCleanup;
    QLineEdit* EditKeepDays;
    QLineEdit* EditMinFree;
    QGroupBox* GroupBoxAfter;
    QCheckBox* CheckBoxCallLog;
    QLineEdit* EditCallLogPath;
    QLineEdit* EditOnFinished;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    void FormShow() override;
    void ButtonOkClick();

    // A whole number of days or megabytes, 0 meaning "off"; false for
    // anything else (signs, letters, more than `maximum`).
    static bool TextToCount(const QString& text, int32_t maximum, int32_t& value);

    static constexpr int32_t kMaxKeepDays = 36500;
    static constexpr int32_t kMaxFreeMB = 1 << 30;

private:
    TConf& conf_;
};
