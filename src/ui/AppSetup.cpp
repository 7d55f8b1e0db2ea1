#include "ui/AppSetup.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>

QString QtTranslationsFolder()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

std::unique_ptr<QTranslator> InstallQtTranslations(const QString& folder)
{
    auto translator = std::make_unique<QTranslator>();
    // The program speaks Russian whatever the system's language is. The "qt"
    // catalogue brings the player's texts along with the base ones; a folder
    // with the base texts alone still gives those.
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    if (!translator->load(russian, QStringLiteral("qt"), QStringLiteral("_"), folder)
        && !translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), folder))
        return nullptr;
    if (!QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    return translator;
}

QIcon ProgramIcon()
{
    QIcon icon;
    const QDir icons(QStringLiteral(":/icons"));
    for (const QString& file : icons.entryList({QStringLiteral("kestrova-*.png")}, QDir::Files))
        icon.addFile(icons.filePath(file));
    return icon;
}
