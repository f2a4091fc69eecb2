// loomsmith editor-snapshot OUT.png: the editor painted into a PNG, no display needed.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "editor/interaction.h"
#include "editor/text_utf8.h"
#include "platform/editor_snapshot.h"
#include "plugin/plugin_instance.h"

namespace {

const char* const kParamNames[loom::kParamCount] = {
    "TrivaneBlend", "MasterCore", "Epochs",    "Track1Gain", "Track2Gain", "Layer3Gain", "AutoRMS",
    "Unchained",    "CalmIntro",  "ZeroPitch", "StripVocal", "Relay10s",   "Bypass"};

void printHelp() {
    std::printf(
        "usage: loomsmith editor-snapshot OUT.png [options]\n"
        "Paints the plug-in's editor (1160 x 740) into a PNG file without a display.\n"
        "  --set NAME=VALUE     normalised parameter value 0..1 (TrivaneBlend, MasterCore, ...);\n"
        "                       repeatable\n"
        "  --track-a PATH       Track A path shown in its row (likewise --track-b, --track-c)\n"
        "  --epochs N           alignment depth (whole number >= 1)\n"
        "  --render-window S    render window in seconds (whole number >= 0)\n"
        "  --log LINE           append a status line (repeatable; the newest is the status line)\n"
        "  --rendering          paint as while a render runs\n");
}

struct DeleteInstance {
    void operator()(loom::PluginInstance* p) const { loom::destroyInstance(p); }
};

bool needValue(int argc, int i, const std::string& name) {
    if (i + 1 < argc) return true;
    loomcli::fail("option " + name + " needs a value");
    return false;
}

int runEditorSnapshot(int argc, char** argv) {
    if (loomcli::wantsHelp(argc, argv)) {
        printHelp();
        return 0;
    }
    std::unique_ptr<loom::PluginInstance, DeleteInstance> inst(loom::createInstance(nullptr));
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--set") {
            if (!needValue(argc, i, a)) return 2;
            const std::string kv = argv[++i];
            const size_t eq = kv.find('=');
            if (eq == std::string::npos) return loomcli::fail("--set wants NAME=VALUE, got: " + kv);
            const std::string name = kv.substr(0, eq);
            int id = -1;
            for (int p = 0; p < loom::kParamCount; ++p)
                if (name == kParamNames[p]) id = p;
            if (id < 0) return loomcli::fail("unknown parameter: " + name);
            double v = 0;
            if (!loomcli::parseDouble(kv.substr(eq + 1), v) || !(v >= 0.0 && v <= 1.0))
                return loomcli::fail("parameter value must be a number from 0 to 1: " + kv);
            inst->params[id] = static_cast<float>(v);
        } else if (a == "--track-a" || a == "--track-b" || a == "--track-c") {
            if (!needValue(argc, i, a)) return 2;
            const std::string path = argv[++i];
            const char row = a.back();
            std::string& narrow = row == 'a'   ? inst->trackPathA
                                  : row == 'b' ? inst->trackPathB
                                               : inst->trackPathC;
            std::u16string& wide = row == 'a'   ? inst->trackPathWideA
                                   : row == 'b' ? inst->trackPathWideB
                                                : inst->trackPathWideC;
            narrow = path;
            wide = loom::utf8ToUtf16Lossy(path);
        } else if (a == "--epochs" || a == "--render-window") {
            if (!needValue(argc, i, a)) return 2;
            long long v = 0;
            const std::string text = argv[++i];
            const long long minimum = a == "--epochs" ? 1 : 0;
            if (!loomcli::parseInt(text, v) || v < minimum || v > 999999999)
                return loomcli::fail(a + " must be a whole number from " + std::to_string(minimum) +
                                     " to 999999999: " + text);
            if (a == "--epochs")
                inst->epochs = static_cast<int32_t>(v);
            else
                inst->renderWindowSeconds = static_cast<int32_t>(v);
        } else if (a == "--log") {
            if (!needValue(argc, i, a)) return 2;
            loom::appendStatus(*inst, argv[++i]);
        } else if (a == "--rendering") {
            inst->renderRunning = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return loomcli::fail("unknown option: " + a);
        } else if (out.empty()) {
            out = a;
        } else {
            return loomcli::fail("only one output file is taken, got another: " + a);
        }
    }
    if (out.empty())
        return loomcli::fail("missing output file (loomsmith editor-snapshot OUT.png)");
    loom::initEditFieldTexts(*inst);
    const int width = inst->editorRect.right - inst->editorRect.left;
    const int height = inst->editorRect.bottom - inst->editorRect.top;
    const bool written = loom::writeEditorPng(*inst, out, width, height);
    inst.reset();
    loom::releaseTextCachesAtExit();
    if (!written) return loomcli::fail("cannot write " + out);
    return 0;
}

} // namespace

LOOMSMITH_COMMAND("editor-snapshot", "paint the editor into a PNG without a display",
                  runEditorSnapshot);
