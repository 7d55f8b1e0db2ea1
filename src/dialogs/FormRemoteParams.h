// Remote-control parameters dialog: switches remote control on or off, sets
// the listening port and the client limit, shows how many connections exist
// and the access code a client has to send (with a warning when it is short
// enough to guess, and a button that makes a new one), and sets the folder
// that clients' channel folders must lie in. Edits the configuration it is
// given and saves it itself when confirmed.
#pragma once

#include "dialogs/DialogForm.h"

#include <cstdint>

class QCheckBox;
class TConf;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TFormRemoteParams : public TDialogForm {
    Q_OBJECT
public:
    // `conf` outlives the dialog.
    explicit TFormRemoteParams(TConf& conf, QWidget* owner = nullptr);

    QGroupBox* GroupBoxRemote;
    QCheckBox* CheckBoxEna;
    QLineEdit* EditPort;
    QLineEdit* EditMaxConn;
    QLineEdit* EditRemConnNow;
    QLabel* LabelAccessCode;
    QLineEdit* EditAccessCode;
    QPushButton* ButtonNewCode;
    QLabel* LabelCodeWarn;
    QLabel* LabelPathRoot;
    QLineEdit* EditPathRoot;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    // The connections being served, shown as the dialog opens.
    int32_t connectionsNow = 0;

    void FormShow() override;
    void ButtonOkClick();
    void ButtonNewCodeClick();
    // Shows the warning while the code in the field is shorter than
    // kMinSafeCodeLength.
    void EditAccessCodeChange();

    // A code of fewer characters can be guessed over the network in a
    // reasonable time.
    static constexpr int kMinSafeCodeLength = 16;

    // Integer text as users of the settings dialogs know it: leading blanks,
    // an optional sign, then decimal digits or hexadecimal ones after "$" or
    // "0x"; nothing may follow. Hexadecimal covers the full 32 bits (so
    // "$FFFFFFFF" is -1), decimal must fit a signed 32-bit integer.
    static bool TextToInt(const QString& text, int32_t& value);

private:
    TConf& conf_;
};
