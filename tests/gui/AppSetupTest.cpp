// What the application gets before its first window: Qt's own texts in
// Russian when Qt's translations are there, English when they are not, and
// the window icon.
#include "ui/AppSetup.h"

#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

QString ButtonText(QMessageBox::StandardButton which)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::Yes | QMessageBox::No);
    return box.button(which)->text().remove(QLatin1Char('&'));
}

TEST(AppSetup, QtTextsAreRussianWithTheTranslationsAndEnglishWithout)
{
    {
        const std::unique_ptr<QTranslator> russian = InstallQtTranslations();
        ASSERT_NE(russian, nullptr) << "qtbase_ru.qm in " << QtTranslationsFolder().toStdString();
        EXPECT_EQ(ButtonText(QMessageBox::Yes), QStringLiteral("Да"));
        EXPECT_EQ(ButtonText(QMessageBox::No), QStringLiteral("Нет"));
        // The right-click menu of a text field.
        QLineEdit edit;
        const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList items;
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                items << action->text().section(QLatin1Char('\t'), 0, 0); // without the shortcut
        ASSERT_FALSE(items.isEmpty());
        for (const QString& item : items)
            EXPECT_FALSE(item.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3}")))) << item.toStdString();
    }
    // Gone with its translator; and a folder without the file installs none.
    EXPECT_EQ(ButtonText(QMessageBox::Yes), QStringLiteral("Yes"));
    QTemporaryDir empty;
    EXPECT_EQ(InstallQtTranslations(empty.path()), nullptr);
    EXPECT_EQ(ButtonText(QMessageBox::No), QStringLiteral("No"));
}

TEST(AppSetup, ProgramIconComesInTheUsualSizes)
{
    const QIcon icon = ProgramIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 32, 48, 256})
        EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
    // Drawn, not blank: the red dot in the middle.
    const QImage image = icon.pixmap(64, 64).toImage();
    const QColor centre = image.pixelColor(32, 32);
    EXPECT_GT(centre.red(), 180);
    EXPECT_LT(centre.green(), 80);
}

} // namespace
