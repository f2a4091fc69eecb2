// The dialog and folder-browser children, with stand-in programs on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/dialogs.h"

using namespace loom;

namespace {

class DialogPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside this string, so dir_ is
        // copied from it only after the call.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/loom_dialog_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        binDir_ = dir_ + "/bin";
        ASSERT_EQ(::mkdir(binDir_.c_str(), 0700), 0);
        const char* path = std::getenv("PATH");
        // Copied before PATH is replaced, because the pointer from getenv need not survive a
        // setenv of the same variable.
        savedPath_ = path ? path : "";
        ::setenv("PATH", binDir_.c_str(), 1); // only our stand-ins are found
    }
    void TearDown() override {
        ::setenv("PATH", savedPath_.c_str(), 1);
        std::string cmdRemove = dir_;
        // rmdir removes only empty directories, so a file that a new test creates has to be added
        // here or the directories stay behind. Names a test never created just fail to unlink.
        std::vector<std::string> files = {"bin/zenity", "bin/kdialog", "bin/xdg-open", "args.txt",
                                          "song one.wav"};
        for (const auto& f : files) ::unlink((dir_ + "/" + f).c_str());
        ::rmdir(binDir_.c_str());
        ::rmdir(dir_.c_str());
    }
    void writeProgram(const std::string& name, const std::string& body) {
        const std::string p = binDir_ + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete before it is made executable. A second call with the same name replaces the
        // body.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
    }
    // Polls up to 500 times with 10 ms between looks, so a hung child fails the test after about
    // five seconds instead of blocking it.
    std::string waitForResult(std::unique_ptr<FileDialogRun>& run) {
        for (int i = 0; i < 500 && !run->finished.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(run->finished.load());
        // Copied first, because fileDialogFinish leaves run null.
        const std::string chosen = run->chosenPath;
        fileDialogFinish(run);
        return chosen;
    }
    std::string dir_, binDir_, savedPath_;
};

TEST_F(DialogPrograms, ArgumentVectorsCarryTheFilters) {
    const auto z = fileDialogArgv("zenity");
    ASSERT_EQ(z.size(), 4u);
    EXPECT_EQ(z[1], "--file-selection");
    EXPECT_EQ(z[2], "--file-filter=Audio Files (*.wav;*.mp3;*.m4a;*.flac;*.ogg;*.aac;*.wma) | "
                    "*.wav *.mp3 *.m4a *.flac *.ogg *.aac *.wma");
    EXPECT_EQ(z[3], "--file-filter=All Files (*.*) | *");
    // kdialog wants the patterns before the label, the reverse of zenity, and takes both filters
    // in one argument with a newline between them.
    const auto k = fileDialogArgv("kdialog");
    ASSERT_EQ(k.size(), 4u);
    EXPECT_EQ(k[0], "kdialog");
    EXPECT_EQ(k[3], "*.wav *.mp3 *.m4a *.flac *.ogg *.aac *.wma|Audio Files "
                    "(*.wav;*.mp3;*.m4a;*.flac;*.ogg;*.aac;*.wma)\n*|All Files (*.*)");
}

TEST_F(DialogPrograms, ConfirmedChoiceIsTheFileTheDialogPrinted) {
    const std::string song = dir_ + "/song one.wav";
    // The file has to exist, since a printed name that is no file is rejected. The space in it
    // shows that the line is taken whole.
    std::ofstream(song) << "x";
    // Toolkit noise on both streams; the file name is the line that names a file.
    writeProgram("zenity", "echo 'Gtk-WARNING **: no theme' >&2\necho '" + song +
                               "'\necho 'trailing noise' >&2\nexit 0");
    std::unique_ptr<FileDialogRun> run;
    ASSERT_EQ(fileDialogStart(run, 1), DialogStart::Started);
    EXPECT_EQ(run->row, 1);
    EXPECT_EQ(waitForResult(run), song);
}

TEST_F(DialogPrograms, CancelAndFailureChooseNothing) {
    const std::string song = dir_ + "/song one.wav";
    std::ofstream(song) << "x";
    // Each body leaves one reason to refuse: the second prints an existing file, so only its exit
    // status counts against it, and the third exits with 0, so only the missing file does.
    const std::string bodies[] = {
        "exit 1",                           // cancel
        "echo '" + song + "'\nexit 5",      // an error exit, even with a name printed
        "echo '/no/such/file.wav'\nexit 0", // a name that is not a file
    };
    for (const auto& body : bodies) {
        writeProgram("zenity", body);
        std::unique_ptr<FileDialogRun> run;
        ASSERT_EQ(fileDialogStart(run, 0), DialogStart::Started);
        EXPECT_EQ(waitForResult(run), "") << body;
    }
}

TEST_F(DialogPrograms, KdialogWhenZenityIsMissing) {
    writeProgram("kdialog", "echo \"$1|$2\"");
    EXPECT_EQ(findFileDialogProgram(), "kdialog");
    // Adding zenity beside kdialog changes the answer, so zenity has priority and the search is
    // made afresh on each call.
    writeProgram("zenity", "exit 1");
    EXPECT_EQ(findFileDialogProgram(), "zenity");
}

TEST_F(DialogPrograms, NoDialogProgram) {
    std::unique_ptr<FileDialogRun> run;
    EXPECT_EQ(fileDialogStart(run, 0), DialogStart::NoProgram);
    EXPECT_EQ(run, nullptr);
}

TEST_F(DialogPrograms, AnOpenDialogIsStoppedNotWaitedFor) {
    // exec puts sleep in the shell's own process, so stopping the child ends the sleep itself and
    // leaves no grandchild running.
    writeProgram("zenity", "exec /bin/sleep 300");
    std::unique_ptr<FileDialogRun> run;
    ASSERT_EQ(fileDialogStart(run, 2), DialogStart::Started);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(run->finished.load());
    fileDialogFinish(run); // returns once the child is stopped and reaped
    EXPECT_EQ(run, nullptr);
}

TEST_F(DialogPrograms, FolderGoesToTheBrowserAsOneArgument) {
    const std::string args = dir_ + "/args.txt";
    writeProgram("xdg-open", "for a in \"$@\"; do echo \"[$a]\"; done > '" + args + "'");
    // A space, both kinds of quote, a semicolon and a command substitution: a shell on the way
    // would split or change this name, and the script would print something other than one
    // bracketed line.
    const std::string folder = "/odd folder/it's \"here\"; $(true)";
    ChildProcess child;
    ASSERT_TRUE(openFolderInBrowser(folder, child));
    // args.txt is complete only once the script has exited.
    ASSERT_TRUE(waitChild(child, std::chrono::seconds(10)));
    std::ifstream in(args);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "[" + folder + "]\n");
}

TEST_F(DialogPrograms, LeftoverBrowsersAreReaped) {
    writeProgram("xdg-open", "exec /bin/sleep 300");
    ChildProcess child;
    ASSERT_TRUE(openFolderInBrowser(".", child));
    adoptBrowserChild(child);
    reapBrowserChildren(false); // still running: kept
    reapBrowserChildren(true);  // final pass: stopped and reaped
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still count
    // as existing, so -1 means the child was also waited for.
    EXPECT_EQ(::kill(child.pid, 0), -1); // no such process, not even a zombie
}

} // namespace
