// The plug-in DLL's entry point. Library-wide clean-up (the drawing layer, the editor's
// window-system state) runs from the shell's unload routine, which the runtime calls on
// process detach after this returns.
#include "platform/drawing_layer.h"
#include "platform/win32/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        loom::win32::setLibraryModule(instance);
        // No thread needs our attention as it starts or ends.
        ::DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        // A non-null reserved pointer: the process ends (not a FreeLibrary). The unload
        // routine then leaves windows and GDI+ to the system instead of waiting on their
        // threads under the loader lock.
        loom::win32::setProcessExiting(reserved != nullptr);
        if (reserved != nullptr) loom::drawingLayerNoteProcessExit();
    }
    return TRUE;
}
