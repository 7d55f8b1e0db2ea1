// Device parameters dialog: what it shows for a record, what OK stores, and
// that nothing else stores anything.
#include "config/Conf.h"
#include "dialogs/FormDeviceParams.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Returns the record by value; each test keeps it on the stack and points form.confDevice at it,
// so the form edits the test's own copy.
TConfDevice Device(int32_t rate, int32_t gainL, int32_t gainR)
{
    TConfDevice device;
    device.name = "Line In 2";
    device.sampleRate = rate;
    device.gainL = gainL;
    device.gainR = gainR;
    return device;
}

bool WarningShown(const TFormDeviceParams& form)
{
    // The two labels form one message and must be shown or hidden together; a mismatch fails the
    // check, and the result follows the first label.
    EXPECT_EQ(form.LabelSRWarn1->isVisible(), form.LabelSRWarn2->isVisible());
    return form.LabelSRWarn1->isVisible();
}

TEST(DeviceParamsTest, ShowsTheRecord)
{
    TConfDevice device = Device(22050, 7, 13);
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();

    EXPECT_EQ(form.GroupBoxDevice->title(), QStringLiteral("Line In 2"));
    EXPECT_EQ(form.comboBoxSampleRate->currentText(), QStringLiteral("22050"));
    // A rate of 22050 shows the warning; 11025 shows none.
    EXPECT_TRUE(WarningShown(form));
    EXPECT_EQ(form.LabelSRWarn1->text(), QStringLiteral("Для записи речи достаточно"));
    EXPECT_EQ(form.LabelSRWarn2->text(), QStringLiteral("частоты 11025 !"));
    EXPECT_EQ(form.LabelGainL->text(), QStringLiteral("7 dB"));
    EXPECT_EQ(form.LabelGainR->text(), QStringLiteral("13 dB"));
}

TEST(DeviceParamsTest, GainsOutsideTheRangeShowAndStoreTheNearerEnd)
{
    TConfDevice device = Device(11025, 25, -3);
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();

    // The slider clamps to 0..20, so 25 shows as 20 and -3 as 0, and OK stores the clamped values.
    EXPECT_EQ(form.trackBarGainL->value(), 20);
    EXPECT_EQ(form.LabelGainL->text(), QStringLiteral("20 dB"));
    EXPECT_EQ(form.trackBarGainR->value(), 0);
    EXPECT_EQ(form.LabelGainR->text(), QStringLiteral("0 dB"));

    form.ButtonOk->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(device.gainL, 20);
    EXPECT_EQ(device.gainR, 0);
    EXPECT_EQ(device.sampleRate, 11025);
}

TEST(DeviceParamsTest, RateNotOfferedShowsNoSelectionUntilOnePicks)
{
    TConfDevice device = Device(44100, 0, 0);
    {
        TFormDeviceParams form(nullptr);
        form.confDevice = &device;
        form.show();
        // 44100 is not in the list, so nothing is selected and no warning is shown.
        EXPECT_EQ(form.comboBoxSampleRate->currentIndex(), -1);
        EXPECT_FALSE(WarningShown(form));
        // OK without a pick keeps the rate the device has.
        form.ButtonOk->click();
        EXPECT_EQ(device.sampleRate, 44100);
    }
    {
        TFormDeviceParams form(nullptr);
        form.confDevice = &device;
        form.show();
        // Index 1 is 22050, as the result below confirms.
        form.comboBoxSampleRate->setCurrentIndex(1);
        form.ButtonOk->click();
        EXPECT_EQ(device.sampleRate, 22050);
    }
}

TEST(DeviceParamsTest, WarningFollowsThePickedRate)
{
    TConfDevice device = Device(11025, 0, 0);
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();
    EXPECT_FALSE(WarningShown(form));

    // Picked by keyboard, as a user would.
    form.comboBoxSampleRate->setFocus();
    // Down from 11025 selects 22050, and Up returns to it, hiding the warning again.
    QTest::keyClick(form.comboBoxSampleRate, Qt::Key_Down);
    EXPECT_EQ(form.comboBoxSampleRate->currentText(), QStringLiteral("22050"));
    EXPECT_TRUE(WarningShown(form));
    QTest::keyClick(form.comboBoxSampleRate, Qt::Key_Up);
    EXPECT_FALSE(WarningShown(form));
}

TEST(DeviceParamsTest, CancelCloseBoxAndEscapeStoreNothing)
{
    TConfDevice device = Device(11025, 4, 5);
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();

    form.trackBarGainL->setFocus();
    // Right moves the gain from 4 to 5, and the label follows at once.
    QTest::keyClick(form.trackBarGainL, Qt::Key_Right);
    EXPECT_EQ(form.LabelGainL->text(), QStringLiteral("5 dB"));
    form.trackBarGainR->setValue(17);
    EXPECT_EQ(form.LabelGainR->text(), QStringLiteral("17 dB"));
    form.comboBoxSampleRate->setCurrentIndex(1);

    // Escape is not bound: the dialog stays open.
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());

    form.ButtonCancel->click();
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(device.sampleRate, 11025);
    EXPECT_EQ(device.gainL, 4);
    EXPECT_EQ(device.gainR, 5);

    // The dialog is shown again and closed without OK; the change to 9 is dropped and the result
    // stays Rejected.
    form.show();
    form.trackBarGainR->setValue(9);
    form.close();
    EXPECT_EQ(form.result(), QDialog::Rejected);
    EXPECT_EQ(device.gainR, 5);
}

} // namespace
