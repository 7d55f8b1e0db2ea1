// The capture layer must speak the interface this program was made for.
#pragma once

// True when the capture layer is of interface 2.4 (any minor numbers).
// Otherwise the user is told "Некорректная версия bass.dll" (a box, or the
// log without a window) and false is returned: the program must end.
bool CaptureLibraryFits();
