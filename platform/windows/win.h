// <windows.h> as the Windows layer includes it: no min/max macros, and without the A/W macro
// for DeleteFile, which would otherwise rename the program's own DeleteFile.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef DeleteFile
