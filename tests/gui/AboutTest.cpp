// About box: the version line and the ways it closes.
#include "dialogs/FormAbout.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>


namespace {

TEST(AboutTest, VersionLineIsVDotAndTheVersion)
{
    struct Case {
        const char* version;
        const char* shown;
    };
    // An empty version still shows the "v." prefix, so the label is always the prefix followed by
    // the version exactly as given.
    for (const Case& c : {Case{"", "v."}, Case{"1.0.0.34", "v.1.0.0.34"}}) {
        SCOPED_TRACE(c.version);
        TFormAbout form(c.version, nullptr);
        EXPECT_EQ(form.LabelVersion->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(form.LabelProgramName->text(), QStringLiteral("Kestrova"));
    }
}

TEST(AboutTest, ClosesWithOkOrTheCloseBoxButNotEscape)
{
    TFormAbout form("1.0", nullptr);
    form.show();
    // Escape is sent to the shown dialog and must leave it open; only the OK button accepts it.
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());
    form.ButtonOk->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);

    // The dialog is shown again to check that a plain close also hides it; the result is not
    // checked on this path.
    form.show();
    form.close();
    EXPECT_FALSE(form.isVisible());
}

} // namespace
