/*
 * Turns the render, audition and stop buttons into changes on the instance; a render starts
 * through a replaceable starter, and the user hears of a failure through the status line.
 */
#include "editor/editor_commands.h"

#include "editor/interaction.h"
#include "render/render_job.h"

namespace loom {

namespace {
std::atomic<RenderStarter> gRenderStarter{nullptr};
}

void setEditorRenderStarter(RenderStarter starter) { gRenderStarter.store(starter); }

bool editorStartRender(PluginInstance& inst) {
    if (inst.renderRunning.load()) return false;
    syncEditFields(inst);
    const RenderStarter starter = gRenderStarter.load();
    const bool started = starter ? starter(inst) : startRenderJob(inst);
    // If renderRunning is set by now, a render is under way after all and the message would be
    // wrong.
    if (!started && !inst.renderRunning.load())
        appendStatus(
            inst, "[!] The render could not be started (no thread available). Please try again.");
    return started;
}

void editorAudition(PluginInstance& inst) {
    // Rewound before the flag is raised, so a reader that sees the flag begins at 0.
    inst.resultPlayPos.exchange(0);
    inst.auditionResult.exchange(true);
    appendStatus(inst, "[PLAY] Playing Last Synthesized Masterpiece through DAW Mixer...");
}

void editorStopAudio(PluginInstance& inst) {
    inst.auditionResult.exchange(false);
    appendStatus(inst, "[STOP] Playback stopped.");
}

} // namespace loom
