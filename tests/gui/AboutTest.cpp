// About box: the version line and the ways it closes.
#include "config/Conf.h"
#include "dialogs/FormAbout.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

class AboutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldConf_ = Conf;
        conf_ = std::make_unique<TConf>();
        Conf = conf_.get();
    }
    void TearDown() override { Conf = oldConf_; }

private:
    std::unique_ptr<TConf> conf_;
    TConf* oldConf_ = nullptr;
};

TEST_F(AboutTest, VersionLineIsVDotAndTheVersion)
{
    struct Case {
        const char* version;
        const char* shown;
    };
    for (const Case& c : {Case{"", "v."}, Case{"1.0.0.34", "v.1.0.0.34"}}) {
        SCOPED_TRACE(c.version);
        Conf->version = c.version;
        TFormAbout form(nullptr);
        EXPECT_EQ(form.LabelVersion->text(), QString::fromUtf8(c.shown));
        EXPECT_EQ(form.LabelProgramName->text(), QStringLiteral("Kestrova"));
    }
}

TEST_F(AboutTest, ClosesWithOkOrTheCloseBoxButNotEscape)
{
    TFormAbout form(nullptr);
    form.show();
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());
    form.ButtonOk->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);

    form.show();
    form.close();
    EXPECT_FALSE(form.isVisible());
}

} // namespace
