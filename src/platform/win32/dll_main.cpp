// The plug-in DLL's entry point. Library-wide clean-up (the drawing layer, the editor's
// window-system state) runs from the shell's unload routine, which the runtime calls on
// process detach after this returns.
#include "platform/drawing_layer.h"
#include "platform/win32/module.h"

namespace loom {
namespace win32 {

namespace {
HMODULE gModule = nullptr;
}

HMODULE libraryModule() {
    return gModule;
}

} // namespace win32
} // namespace loom

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        loom::win32::gModule = instance;
        // No thread needs our attention as it starts or ends.
        ::DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        // The process is ending, not a FreeLibrary: the unload routine then leaves GDI+
        // to the system instead of waiting on its thread under the loader lock.
        loom::drawingLayerNoteProcessExit();
    }
    return TRUE;
}
