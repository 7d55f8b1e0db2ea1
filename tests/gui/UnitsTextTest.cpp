// Numbers as the program's own texts show them: sample rates with "Гц", and
// a decimal comma whatever language the system speaks.
#include "dialogs/FormDeviceParams.h"
#include "ui/Widgets.h"

#include "config/Conf.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>

#include <gtest/gtest.h>

namespace {

TEST(UnitsText, RatesAndDecimalsUnderAnySystemLocale)
{
    struct Case {
        QString shown;
        QString expected;
    };
    for (const QLocale& system : {QLocale::c(), QLocale(QLocale::German), QLocale(QLocale::Russian)}) {
        QLocale::setDefault(system);
        SCOPED_TRACE(system.name().toStdString());
        for (const Case& c : {Case{RateText(11025), "11025 Гц"}, Case{RateText(22050), "22050 Гц"},
                              Case{RateText(48000), "48000 Гц"}, Case{DecimalCommaText(2.5, 1), "2,5"},
                              Case{DecimalCommaText(-3, 1), "-3,0"}, Case{DecimalCommaText(-60.25, 1), "-60,3"},
                              Case{DecimalCommaText(1234.5, 1), "1234,5"}, // no thousands separator
                              Case{ProgramLocale().toString(2.5, 'f', 1) + QStringLiteral(" с"), "2,5 с"},
                              Case{ProgramLocale().toString(3600.0, 'f', 1), "3600,0"},
                              Case{ProgramLocale().toString(1.25), "1,25"}})
            EXPECT_EQ(c.shown, c.expected);
    }
    QLocale::setDefault(QLocale::c());
}

TEST(UnitsText, TheDeviceDialogsRateListHasItsUnitBesideIt)
{
    TConfDevice device;
    device.sampleRate = 22050;
    TFormDeviceParams form(nullptr);
    form.confDevice = &device;
    form.show();
    // The items stay bare numbers: they are what OK stores.
    EXPECT_EQ(form.comboBoxSampleRate->currentText(), QStringLiteral("22050"));
    EXPECT_EQ(form.LabelRateUnit->text(), QStringLiteral("Гц"));
    EXPECT_TRUE(form.LabelRateUnit->isVisible());
    // Right after the list, and clear of the red warning beside it.
    const QRect list = form.comboBoxSampleRate->geometry();
    const QRect unit = form.LabelRateUnit->geometry();
    EXPECT_GE(unit.left(), list.right());
    EXPECT_LE(unit.left(), list.right() + 10);
    EXPECT_GT(list.bottom(), unit.center().y());
    EXPECT_LT(list.top(), unit.center().y());
    for (const QLabel* warning : {form.LabelSRWarn1, form.LabelSRWarn2}) {
        EXPECT_TRUE(warning->isVisible());
        EXPECT_FALSE(warning->geometry().intersects(unit));
        EXPECT_LE(warning->geometry().right(), form.GroupBoxDevice->width());
    }
}

} // namespace
