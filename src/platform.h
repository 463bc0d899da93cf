/* The one platform header of dirwatch: the Win32 API on Windows, our own
   layer over Linux elsewhere. The program includes nothing else. */
#ifndef DIRWATCH_PLATFORM_H
#define DIRWATCH_PLATFORM_H

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#else
#include "compat/windows.h"
#endif

#endif
