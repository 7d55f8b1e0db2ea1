// Enter and Escape in every dialog: Enter is OK wherever the focus is, also
// on Cancel, so edits are never dropped by it; Escape cancels only where the
// dialog lets it.
#include "ChannelDialogControls.h"
#include "MainWindowFixture.h"

#include "dialogs/FormAbout.h"
#include "dialogs/FormAlarmParams.h"
#include "dialogs/FormChannelParams.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormDeviceParams.h"
#include "dialogs/FormRemoteParams.h"
#include "dialogs/FormStorageParams.h"
#include "rows/ChannelDialog.h"

#include <QLineEdit>
#include <QSlider>
#include <QTest>

namespace {

// One dialog under test: the name used in the failure trace, how to build it, and what Escape is
// expected to do; Enter is expected to accept every case alike.
struct TKeysCase {
    const char* name;
    // Makes the dialog; returns the control to press the key on.
    std::function<QWidget*(std::unique_ptr<TDialogForm>&)> make;
    // When false, Escape must leave the dialog visible, and its result must still read Rejected,
    // because nothing accepted it.
    bool escapeCloses;
};

// Writes settings with one channel "one" on Radio A before the form is made, so the channel case
// finds a recorder at recChannels.at(0) to build its dialog on.
class DialogKeys : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
        MakeForm();
    }
};

// A new form of type T, owned by `slot`, made with `args`.
template <class T, class... Args>
T* Put(std::unique_ptr<TDialogForm>& slot, Args&&... args)
{
    // The trailing nullptr is the parent argument, which each form built here takes last; with no
    // Qt parent, only the slot deletes the form, and reset drops any form left from an earlier
    // make.
    auto* form = new T(std::forward<Args>(args)..., nullptr);
    slot.reset(form);
    return form;
}

// The lambdas hold `device` and `f` by reference, so the cases are usable only while both live, as
// inside the loop of the first test.
std::vector<TKeysCase> Cases(TConfDevice& device, MainWindowFixture& f)
{
    using TSlot = std::unique_ptr<TDialogForm>;
    return {
        {"device",
         [&device](TSlot& d) -> QWidget* {
             auto* form = Put<TFormDeviceParams>(d);
             form->confDevice = &device;
             // Cancel gets the key here, so Enter pressed on Cancel must still accept.
             return form->ButtonCancel;
         },
         false},
        {"remote", [&f](TSlot& d) -> QWidget* { return Put<TFormRemoteParams>(d, f.Config())->EditPort; }, false},
        {"remote, new code button",
         [&f](TSlot& d) -> QWidget* { return Put<TFormRemoteParams>(d, f.Config())->ButtonNewCode; }, false},
        {"channel",
         [&f](TSlot& d) -> QWidget* {
             std::unique_ptr<TFormChannelParams> form =
                 MakeChannelDialog(f.Config(), &f.Devices(), *f.Channels().recChannels.at(0));
             // Cancel is looked up before the move, because after the move `form` is empty and the
             // dialog is reachable only through the slot.
             QWidget* cancel = TChannelDialogControls(*form).ButtonCancel;
             d = std::move(form);
             return cancel;
         },
         true},
        {"devices",
         [&f](TSlot& d) -> QWidget* {
             auto* form = Put<TFormConfDevices>(d, &f.Catalogue());
             // workConf is set after construction and before the dialog is shown.
             form->workConf = &f.Config();
             return form->ButtonCancel;
         },
         true},
        {"storage", [&f](TSlot& d) -> QWidget* { return Put<TFormStorageParams>(d, f.Config())->EditMinFree; }, true},
        {"alarms", [&f](TSlot& d) -> QWidget* { return Put<TFormAlarmParams>(d, f.Config())->EditFreeMB; }, true},
        {"about", [](TSlot& d) -> QWidget* { return Put<TFormAbout>(d, std::string("1.0")); }, false},
    };
}

// Each key of each case gets a freshly made dialog, so the Enter run's Accepted result cannot
// carry over to the Escape run.
TEST_F(DialogKeys, EnterIsOkWhereverTheFocusIsAndEscapeCancelsWhereAllowed)
{
    TConfDevice device;
    device.sampleRate = 11025;
    for (const TKeysCase& c : Cases(device, *this)) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            SCOPED_TRACE(std::string(c.name) + (key == Qt::Key_Return ? " Enter" : " Escape"));
            std::unique_ptr<TDialogForm> dialog;
            QWidget* target = c.make(dialog);
            dialog->show();
            target->setFocus();
            // The key goes straight to the focused control, such as Cancel, the port field or the
            // new-code button, and not to the dialog.
            QTest::keyClick(target, key);
            if (key == Qt::Key_Return) {
                EXPECT_EQ(dialog->result(), QDialog::Accepted);
                EXPECT_FALSE(dialog->isVisible());
            } else {
                // Visible must be the opposite of escapeCloses; the result is Rejected both where
                // Escape closes and where it is ignored.
                EXPECT_EQ(dialog->isVisible(), !c.escapeCloses);
                EXPECT_EQ(dialog->result(), QDialog::Rejected);
            }
        }
    }
}

// Keypad Enter with Cancel focused must store the slider's 7 in device.gainL; Space on Cancel must
// then reject and leave the 9 unsaved.
TEST_F(DialogKeys, EnterKeepsTheEditsOfTheDeviceDialog)
{
    TConfDevice device;
    device.sampleRate = 11025;
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();
    form.trackBarGainL->setValue(7);
    form.ButtonCancel->setFocus();
    // Qt::Key_Enter with KeypadModifier is the keypad's Enter, a key distinct from the Key_Return
    // used in the first test.
    QTest::keyClick(form.ButtonCancel, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(device.gainL, 7);
    // Space still presses the button that has the focus.
    form.show();
    form.trackBarGainL->setValue(9);
    form.ButtonCancel->setFocus();
    QTest::keyClick(form.ButtonCancel, Qt::Key_Space);
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_EQ(device.gainL, 7);
}

} // namespace
