/*
 * Checks at start that the capture layer's interface version fits, and tells the user when it does
 * not.
 */
#include "shell/CaptureCheck.h"

#include "capture/CaptureLayer.h"
#include "ui/ErrorBox.h"

bool CaptureLibraryFits()
{
    if ((CaptureLayer().GetVersion() >> 16) == 0x0204)
        return true;
    ShowErrorMessage(nullptr, QStringLiteral("Некорректная версия bass.dll"));
    return false;
}
