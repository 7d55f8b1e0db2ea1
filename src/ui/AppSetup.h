// What the application object gets before the first window opens: Qt's own
// texts in Russian, like the rest of the program, and the window icon.
#pragma once

#include <QIcon>
#include <QString>
#include <QTranslator>

#include <memory>

// Qt's translations folder (Debian's qt6-translations-l10n fills it).
QString QtTranslationsFolder();

// Installs Qt's Russian texts from `folder` (the buttons of message boxes,
// the edit menus of text fields, the file dialogs, the media player's
// messages) into the application.
// Returns the installed translator, which removes itself when destroyed, or
// nullptr when the folder holds none; the program then runs with Qt's
// English texts.
std::unique_ptr<QTranslator> InstallQtTranslations(const QString& folder = QtTranslationsFolder());

// The program's icon in every size it is carried in.
QIcon ProgramIcon();
