// The folder the editor's Open Output Folder button hands to the shell, with Windows paths:
// drive roots, both separators, and the Desktop under the user's profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "editor/interaction.h"
#include "../support/test_support.h"

using namespace loom;

namespace {

struct DeleteInstance {
    void operator()(PluginInstance* p) const { destroyInstance(p); }
};

TEST(WindowsEditorFolder, TheFolderOfTheMasterOrTrackAElseTheDesktop) {
    testsupport::TempFolder home("loom_home_");
    testsupport::TempFolder bare("loom_bare_");
    ASSERT_FALSE(home.path().empty());
    ASSERT_TRUE(std::filesystem::create_directory(testsupport::fsPath(home.file("Desktop"))));
    const struct {
        std::string output, trackA, home, expected;
    } cases[] = {
        {"C:\\renders\\x\\MASTER.wav", "D:\\music\\a.wav", home.path(), "C:\\renders\\x"},
        {"C:\\MASTER.wav", "", home.path(), "C:\\"}, // the root, not the drive's current folder
        {"", "D:/music/a.wav", home.path(), "D:/music"},
        {"", "\\\\server\\share\\a.wav", home.path(), "\\\\server\\share"},
        {"", "a.wav", home.path(), "."},
        {"", "", home.path(), home.file("Desktop")}, // no render, no Track A
        {"", "", bare.path(), bare.path()},          // a profile without a Desktop folder
        {"", "", "", "."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<PluginInstance, DeleteInstance> inst(createInstance(nullptr));
        inst->outputPath = c.output;
        inst->trackPathA = c.trackA;
        EXPECT_EQ(editorFolderToOpen(*inst, c.home.c_str(), nullptr), c.expected)
            << c.output << " | " << c.trackA;
    }
}

} // namespace
