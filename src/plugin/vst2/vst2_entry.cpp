// The VST2 shell: the exported entry point, the effect record handed to the host, the
// dispatcher, the parameter callbacks and the audio callback. Everything is delegated to the
// instance, the block processor and the editor; this layer only checks pointers, clamps what
// the host sends and answers with the neutral result (0) when it cannot serve a call.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "editor/editor_host.h"
#include "plugin/plugin_instance.h"
#include "plugin/vst2/vst2_abi.h"

namespace loom {
namespace vst2 {

namespace {

static_assert(sizeof(EditorRect) == sizeof(ERect) && offsetof(EditorRect, top) == 0 &&
                  offsetof(EditorRect, left) == 2 && offsetof(EditorRect, bottom) == 4 &&
                  offsetof(EditorRect, right) == 6,
              "the instance's editor rectangle is handed to the host as an ERect");

constexpr int32_t kUniqueId = fourCc('V', 'l', 'T', 'L');
constexpr int32_t kVersion = 2026;
constexpr int32_t kLatencySamples = kFrameSize;

// A closed record stays valid (later calls must find no instance and do nothing), so it is
// only freed when the library is unloaded.
// A plain pointer (no static destructor), so the unload routine can use it whatever the order
// of static destruction; the unload routine frees it.
std::vector<AEffect*>* gClosedEffects = nullptr;
std::mutex gClosedMutex;

void keepClosedRecord(AEffect* effect) {
    std::lock_guard<std::mutex> lock(gClosedMutex);
    try {
        if (!gClosedEffects) gClosedEffects = new std::vector<AEffect*>();
        gClosedEffects->push_back(effect);
    } catch (...) {
        // Out of memory: the record simply stays allocated, as it would without the list.
    }
}

PluginInstance* instanceOf(AEffect* effect) {
    return effect ? static_cast<PluginInstance*>(effect->user) : nullptr;
}

// Host text buffers hold 32 bytes: at most 31 characters, then the terminator.
void copyText(void* ptr, const char* text) {
    char* out = static_cast<char*>(ptr);
    std::strncpy(out, text, 31);
    out[31] = 0;
}

intptr_t dispatch(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                  float opt) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    if (!effect || opcode > kHighestOpcode) return 0;
    PluginInstance* inst = instanceOf(effect);
    switch (opcode) {
    case effClose:
        if (!inst) return 0;
        // The editor goes first: it may still paint from the instance. Closing an editor that
        // is not open does nothing.
        editorClose(*inst);
        effect->user = nullptr;
        destroyInstance(inst);
        keepClosedRecord(effect);
        return 0;
    case effGetParamDisplay:
        if (!inst || !ptr || index < 0 || index >= kParamCount) return 0;
        formatVstParamDisplay(*inst, index, static_cast<char*>(ptr));
        return 1;
    case effGetParamName:
        if (!ptr) return 0;
        copyText(ptr, (index >= 0 && index < kParamCount) ? kVstParamNames[index] : "Param");
        return 1;
    case effSetSampleRate:
        if (inst) {
            // The filters are redesigned in place: never in the middle of a block.
            std::lock_guard<std::mutex> lock(inst->audioMutex);
            setSampleRate(*inst, opt);
        }
        return 0;
    case effSetBlockSize:
        if (inst) inst->hostBlockSize = static_cast<int32_t>(value);
        return 0;
    case effEditGetRect:
        if (!inst || !ptr) return 0;
        *static_cast<ERect**>(ptr) = reinterpret_cast<ERect*>(&inst->editorRect);
        return 1;
    case effEditOpen:
        if (!inst || !ptr) return 0;
        inst->parentWindow = ptr;
        return editorOpen(*inst, ptr) ? 1 : 0;
    case effEditClose:
        if (inst) editorClose(*inst);
        return 0;
    case effEditIdle:
        if (inst) editorIdle(*inst);
        return 0;
    case effCanBeAutomated:
        // Every one of the 13 parameters may be automated.
        return (inst && index >= 0 && index < kParamCount) ? 1 : 0;
    case effGetPlugCategory:
        return kPlugCategoryEffect;
    case effGetEffectName:
        if (!ptr) return 0;
        copyText(ptr, "Velmor Trivane Track Loomsmith");
        return 1;
    case effGetVendorString:
        if (!ptr) return 0;
        copyText(ptr, "Velmor Audio");
        return 1;
    case effGetProductString:
        if (!ptr) return 0;
        copyText(ptr, "Velmor Trivane Loomsmith Pro");
        return 1;
    case effGetVendorVersion:
        return kVersion;
    case effGetVstVersion:
        return 2400;
    default:
        return 0; // programs, labels, chunks, suspend/resume, canDo: nothing to do
    }
}

void setParameter(AEffect* effect, int32_t index, float value) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(effect);
    if (!inst || index < 0 || index >= kParamCount) return;
    float v;
    if (std::isnan(value))
        v = 1.0f;
    else
        v = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
    // Under denormals-are-zero a negative denormal passes the clamp with its bits intact.
    if (std::fabs(v) < std::numeric_limits<float>::min()) v = 0.0f;
    inst->params[index] = v;
    editorRequestRepaint(*inst);
}

float getParameter(AEffect* effect, int32_t index) {
    DenormalGuard denormals; // the host's floating-point mode is restored on return
    PluginInstance* inst = instanceOf(effect);
    if (!inst || index < 0 || index >= kParamCount) return 0.0f;
    return inst->params[index];
}

// Installed as both process and processReplacing: the outputs are overwritten either way.
void processAudio(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    PluginInstance* inst = instanceOf(effect);
    if (!inst || !inputs || !outputs || frames <= 0) return;
    if (!inputs[0] || !inputs[1] || !outputs[0] || !outputs[1]) return;
    DenormalGuard denormals;
    processVst(*inst, inputs[0], inputs[1], outputs[0], outputs[1], frames);
}

// An editor gesture, told to the host. Runs on the editor's thread (ours on Linux, the
// host's UI thread on Windows) after the value is stored, so a host that reads the
// parameter back in its callback sees the new value.
void reportGesture(void* context, ParamGesture gesture, int index, float value01) {
    AEffect* effect = static_cast<AEffect*>(context);
    PluginInstance* inst = instanceOf(effect);
    if (!inst || !inst->hostCallback || index < 0 || index >= kParamCount) return;
    const auto host = reinterpret_cast<HostCallbackFn>(inst->hostCallback);
    switch (gesture) {
    case ParamGesture::Begin:
        host(effect, audioMasterBeginEdit, index, 0, nullptr, 0.0f);
        break;
    case ParamGesture::Change:
        host(effect, audioMasterAutomate, index, 0, nullptr, value01);
        break;
    case ParamGesture::End:
        host(effect, audioMasterEndEdit, index, 0, nullptr, 0.0f);
        break;
    }
}

// Returns null when the instance or the record cannot be made: no exception may unwind into
// a host, which is C code as far as we know.
AEffect* createEffect(HostCallbackFn hostCallback) noexcept {
    if (!hostCallback) return nullptr;
    PluginInstance* inst = nullptr;
    try {
        inst = createInstance(reinterpret_cast<void*>(hostCallback));
    } catch (...) {
        return nullptr;
    }
    AEffect* effect = new (std::nothrow) AEffect();
    if (!effect) {
        destroyInstance(inst);
        return nullptr;
    }
    std::memset(effect, 0, sizeof *effect);
    effect->magic = kEffectMagic;
    effect->dispatcher = dispatch;
    effect->process = processAudio;
    effect->setParameter = setParameter;
    effect->getParameter = getParameter;
    effect->numPrograms = 1;
    effect->numParams = kParamCount;
    effect->numInputs = 2;
    effect->numOutputs = 2;
    effect->flags = effFlagsHasEditor | effFlagsCanReplacing;
    effect->initialDelay = kLatencySamples;
    effect->ioRatio = 0.0f;
    effect->user = inst;
    effect->uniqueID = kUniqueId;
    effect->version = kVersion;
    effect->processReplacing = processAudio;
    effect->processDoubleReplacing = nullptr;
    inst->effect = effect;
    inst->editorState.gestures = {reportGesture, effect};
    return effect;
}

// Library unload: nothing of ours may outlive the code that owns it.
__attribute__((destructor)) void libraryUnload() {
    editorLibraryUnload();
    drawingLayerUnload();
    std::lock_guard<std::mutex> lock(gClosedMutex);
    if (gClosedEffects) {
        for (AEffect* e : *gClosedEffects) delete e;
        delete gClosedEffects;
        gClosedEffects = nullptr;
    }
}

} // namespace
} // namespace vst2
} // namespace loom

extern "C" {

__attribute__((visibility("default"))) loom::vst2::AEffect*
VSTPluginMain(loom::vst2::HostCallbackFn hostCallback) {
    return loom::vst2::createEffect(hostCallback);
}

// Older Linux hosts look for "main". A C++ main cannot be exported from a shared library, so
// the symbol is an alias of the same routine, with every attribute the routine has (copy):
// mingw-w64's GCC marks the routine nothrow and warns about an alias without it.
__attribute__((visibility("default"), alias("VSTPluginMain"), copy(VSTPluginMain)))
loom::vst2::AEffect*
loomsmithVstMainAlias(loom::vst2::HostCallbackFn hostCallback) __asm__("main");

} // extern "C"
