#include "platform/win32/module.h"

namespace loom {
namespace win32 {

namespace {
HMODULE gModule = nullptr;
bool gProcessExiting = false;
} // namespace

HMODULE libraryModule() { return gModule; }
void setLibraryModule(HMODULE module) { gModule = module; }
bool processIsExiting() { return gProcessExiting; }
void setProcessExiting(bool exiting) { gProcessExiting = exiting; }

} // namespace win32
} // namespace loom
