#pragma once
// The plug-in library's own module handle, stored when Windows loads it (the editor's
// window class is registered for it). Null in a program that links the code statically.
#include <windows.h>

namespace loom {
namespace win32 {

HMODULE libraryModule();
void setLibraryModule(HMODULE module);
// True while the library is being detached because the process ends: other threads are gone
// and windows die with the process, so unload touches no window then.
bool processIsExiting();
void setProcessExiting(bool exiting);

} // namespace win32
} // namespace loom
