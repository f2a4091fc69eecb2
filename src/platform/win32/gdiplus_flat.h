#pragma once
// mingw-w64's GDI+ headers. They need the COM types that WIN32_LEAN_AND_MEAN leaves out of
// windows.h. Only the flat Gdip* functions are called.
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
