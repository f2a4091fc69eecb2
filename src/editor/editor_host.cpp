#include "editor/editor_host.h"

namespace loom {

// Until the window exists, hosts are told there is no editor window.
bool editorOpen(PluginInstance&, void*) { return false; }
void editorClose(PluginInstance&) {}
void editorIdle(PluginInstance&) {}
void editorRequestRepaint(PluginInstance& inst) {
    inst.repaintRequested.store(true, std::memory_order_release);
}
void editorLibraryUnload() {}

} // namespace loom
