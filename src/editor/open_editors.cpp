/*
 * Keeps a mutex-guarded array of instances without duplicates, which tracking fills, untracking
 * empties and anyOpenEditor asks for one remaining entry.
 */
#include "editor/open_editors.h"

#include <mutex>

namespace loom {

namespace {
constexpr int kMaxTrackedEditors = 256;
std::mutex gOpenMutex;
PluginInstance* gOpenEditors[kMaxTrackedEditors];
int gOpenEditorCount = 0;
} // namespace

void trackOpenEditor(PluginInstance* inst) {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    for (int i = 0; i < gOpenEditorCount; ++i)
        if (gOpenEditors[i] == inst) return;
    if (gOpenEditorCount < kMaxTrackedEditors) gOpenEditors[gOpenEditorCount++] = inst;
}

void untrackOpenEditor(PluginInstance* inst) {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    for (int i = 0; i < gOpenEditorCount; ++i) {
        if (gOpenEditors[i] == inst) {
            // The last entry fills the gap, so order is not kept: removing a from [a, b, c] leaves
            // [c, b].
            gOpenEditors[i] = gOpenEditors[--gOpenEditorCount];
            return;
        }
    }
}

PluginInstance* anyOpenEditor() {
    std::lock_guard<std::mutex> lock(gOpenMutex);
    return gOpenEditorCount > 0 ? gOpenEditors[0] : nullptr;
}

} // namespace loom
