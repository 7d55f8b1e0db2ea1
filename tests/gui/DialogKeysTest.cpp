// Enter and Escape in every dialog: Enter is OK wherever the focus is, also
// on Cancel, so edits are never dropped by it; Escape cancels only where the
// dialog lets it.
#include "MainWindowFixture.h"

#include "dialogs/FormAbout.h"
#include "dialogs/FormChannelParams.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormDeviceParams.h"
#include "dialogs/FormRemoteParams.h"
#include "dialogs/FormStorageParams.h"

#include <QLineEdit>
#include <QSlider>
#include <QTest>

namespace {

struct TKeysCase {
    const char* name;
    // Makes the dialog; returns the control to press the key on.
    std::function<QWidget*(std::unique_ptr<TDialogForm>&)> make;
    bool escapeCloses;
};

class DialogKeys : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        WriteSettings([](TConf& conf) { AddChannel(conf, "one", "Radio A"); });
        MakeForm();
    }
};

std::vector<TKeysCase> Cases(TConfDevice& device)
{
    return {
        {"device",
         [&device](std::unique_ptr<TDialogForm>& d) {
             auto* form = new TFormDeviceParams(nullptr);
             form->confDevice = &device;
             d.reset(form);
             return static_cast<QWidget*>(form->ButtonCancel);
         },
         false},
        {"remote",
         [](std::unique_ptr<TDialogForm>& d) {
             auto* form = new TFormRemoteParams(nullptr);
             d.reset(form);
             return static_cast<QWidget*>(form->EditPort);
         },
         false},
        {"channel",
         [](std::unique_ptr<TDialogForm>& d) {
             auto* form = new TFormChannelParams(nullptr);
             form->recChannel = ChannelsObjects->recChannels.at(0).get();
             d.reset(form);
             return static_cast<QWidget*>(form->ButtonCancel);
         },
         true},
        {"devices",
         [](std::unique_ptr<TDialogForm>& d) {
             auto* form = new TFormConfDevices(nullptr);
             form->workConf = Conf;
             d.reset(form);
             return static_cast<QWidget*>(form->ButtonCancel);
         },
         true},
        {"storage",
         [](std::unique_ptr<TDialogForm>& d) {
             auto* form = new TFormStorageParams(nullptr);
             d.reset(form);
             return static_cast<QWidget*>(form->EditMinFree);
         },
         true},
        {"about",
         [](std::unique_ptr<TDialogForm>& d) {
             d.reset(new TFormAbout(nullptr));
             return static_cast<QWidget*>(d.get());
         },
         false},
    };
}

TEST_F(DialogKeys, EnterIsOkWhereverTheFocusIs)
{
    TConfDevice device;
    device.sampleRate = 11025;
    for (const TKeysCase& c : Cases(device)) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TDialogForm> dialog;
        QWidget* target = c.make(dialog);
        dialog->show();
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_FALSE(dialog->isVisible());
    }
}

TEST_F(DialogKeys, EnterKeepsTheEditsOfTheDeviceDialog)
{
    TConfDevice device;
    device.sampleRate = 11025;
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();
    form.trackBarGainL->setValue(7);
    form.ButtonCancel->setFocus();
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

TEST_F(DialogKeys, EscapeCancelsOnlyWhereTheDialogLetsIt)
{
    TConfDevice device;
    for (const TKeysCase& c : Cases(device)) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TDialogForm> dialog;
        QWidget* target = c.make(dialog);
        dialog->show();
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        EXPECT_EQ(dialog->isVisible(), !c.escapeCloses);
        if (c.escapeCloses) {
            EXPECT_EQ(dialog->result(), QDialog::Rejected);
        }
    }
}

} // namespace
