// scripts/render-many.sh as a user runs it: a manifest through GNU parallel, stopped hard
// after its first row and run again; bad manifests; and the Slurm job-array script on a
// one-node Slurm brought up for the test. Paths hold spaces, quotes and shell syntax, so a
// field that reached a shell would show (it would create a file named PWNED).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/cli_test_util.h"

namespace {

using namespace clitest;

const std::string kScript = std::string(LOOMSMITH_SOURCE_DIR) + "/scripts/render-many.sh";
const std::string kSlurmHelper =
    std::string(LOOMSMITH_SOURCE_DIR) + "/tests/batch/one_node_slurm.sh";
// A folder name a shell would run: "$(...)", quotes, a semicolon and a space.
const std::string kOddFolder = "in put $(touch PWNED); 'q' \"d\"";

// Started in a process group of its own, so that the whole tree (parallel, the row script,
// loomsmith) can be stopped at once.
pid_t spawnGroup(const std::vector<std::string>& args, const std::string& outFile) {
    const std::vector<std::string> env = plainEnvironment();
    testsupport::SpawnOptions options;
    options.outFile = outFile; // stderr with it
    options.env = &env;
    options.ownProcessGroup = true;
    return testsupport::spawnProgram(args, options);
}

int waitExit(pid_t pid) { return testsupport::exitCodeOf(testsupport::waitStatus(pid)); }

int runToEnd(const std::vector<std::string>& args, const std::string& outFile) {
    return waitExit(spawnGroup(args, outFile));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// Job-log rows (header left out) as their first and seventh fields: sequence and exit value.
std::vector<std::pair<std::string, std::string>> jobLogRows(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> rows;
    const auto all = lines(readFile(path));
    for (size_t i = 1; i < all.size(); ++i) {
        std::vector<std::string> f;
        size_t at = 0;
        for (;;) {
            const size_t tab = all[i].find('\t', at);
            f.push_back(all[i].substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (f.size() >= 7) rows.emplace_back(f[0], f[6]);
    }
    return rows;
}

struct FileStamp {
    ino_t inode = 0;
    long long mtimeNs = 0;
    bool operator==(const FileStamp& o) const { return inode == o.inode && mtimeNs == o.mtimeNs; }
};
FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool anyPwned(const std::string& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == "PWNED") return true;
    return std::filesystem::exists("PWNED");
}

// Three songs in an awkward folder and a manifest beside it: relative and absolute paths, a
// Track C, an output folder that does not exist yet, and options per row.
class Batch : public ::testing::Test {
  protected:
    void SetUp() override {
        odd = dir.file(kOddFolder);
        std::filesystem::create_directories(odd);
        rendertest::writeSong(odd + "/a b.wav", 4, 124, 220.0, 22050, 1);
        rendertest::writeSong(dir.file("b.wav"), 4, 96, 196.0, 22050, 2);
        rendertest::writeSong(dir.file("c.wav"), 4, 110, 247.0, 22050, 3);
        manifest = dir.file("mashups.tsv");
        masters = {dir.file("out/first.wav"), dir.file("out/second *.wav"), odd + "/third.wav"};
    }
    void writeManifest(const std::string& secondOptions) {
        std::ofstream m(manifest);
        m << "track_a\ttrack_b\ttrack_c\tout\toptions\n"
          << kOddFolder << "/a b.wav\tb.wav\t\tout/first.wav\t--epochs 1 --window 2\n"
          << "# a comment line, and an empty line, are not rows\n\n"
          << dir.file("b.wav") << "\t" << kOddFolder << "/a b.wav\tc.wav\tout/second *.wav\t"
          << secondOptions << "\n"
          << "c.wav\tb.wav\t\t" << odd << "/third.wav\t--epochs 1 --window 2 --loudness -14\r\n";
    }
    std::vector<std::string> command(const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"bash", kScript, "--loomsmith", LOOMSMITH_CLI_PATH};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    TempDir dir, logs;
    std::string odd, manifest;
    std::vector<std::string> masters;
};

TEST_F(Batch, AStoppedRunResumesAndSkipsTheFinishedRow) {
    if (!runProgram({"parallel", "--version"})) GTEST_SKIP() << "GNU parallel is not installed";
    // The second row takes long enough to be stopped in the middle of it.
    writeManifest("--epochs 3000 --window 4 --preset ulvaren");
    const std::string joblog = dir.file("mashups.joblog");
    const pid_t run = spawnGroup(command({"--jobs", "1", manifest}), logs.file("first.txt"));
    ASSERT_GT(run, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (jobLogRows(joblog).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-run, SIGKILL); // parallel, the row script and loomsmith: no chance to tidy up
    waitExit(run);
    ASSERT_EQ(jobLogRows(joblog).size(), 1u) << readFile(logs.file("first.txt"));
    EXPECT_EQ(jobLogRows(joblog)[0], std::make_pair(std::string("1"), std::string("0")));
    ASSERT_TRUE(exists(masters[0])) << readFile(logs.file("first.txt"));
    EXPECT_FALSE(exists(masters[1]));
    EXPECT_FALSE(exists(masters[2]));
    const FileStamp first = stampOf(masters[0]);

    // A faster second row this time; the first is not rendered again.
    writeManifest("--epochs 1 --window 2 --preset ulvaren");
    EXPECT_EQ(runToEnd(command({"--jobs", "2", manifest}), logs.file("again.txt")), 0)
        << readFile(logs.file("again.txt"));
    const std::string again = readFile(logs.file("again.txt"));
    EXPECT_EQ(again.find("row 1:"), std::string::npos) << again;
    EXPECT_NE(again.find("row 2:"), std::string::npos) << again;
    for (const auto& m : masters) EXPECT_TRUE(exists(m)) << m;
    EXPECT_TRUE(stampOf(masters[0]) == first) << "the finished row was rendered again";
    std::vector<std::pair<std::string, std::string>> rows = jobLogRows(joblog);
    std::sort(rows.begin(), rows.end());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"1", "0"}, {"2", "0"}, {"3", "0"}};
    EXPECT_EQ(rows, want) << readFile(joblog);
    EXPECT_NE(again.find("[*] Loudness now: -14.0 LUFS"), std::string::npos) << again;
    EXPECT_FALSE(anyPwned(dir.path()));

    // Everything finished: a third run renders nothing.
    EXPECT_EQ(runToEnd(command({manifest}), logs.file("third.txt")), 0);
    EXPECT_EQ(readFile(logs.file("third.txt")).find("row "), std::string::npos);
    EXPECT_TRUE(stampOf(masters[0]) == first);
}

// Each mistake stops its row with one line naming it; nothing is rendered.
TEST_F(Batch, ABadManifestOrRowIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        std::string row;
        const char* says;
    };
    const std::string head = "track_a\ttrack_b\ttrack_c\tout\toptions\n";
    const std::vector<Case> cases = {
        {"no out column", "track_a\ttrack_b\ttrack_c\toptions\nb.wav\tc.wav\t\t\n", "1",
         "no column 'out'"},
        {"out in options", head + "b.wav\tc.wav\t\tx.wav\t--epochs 1 --out=/tmp/elsewhere.wav\n",
         "1", "belongs in its own column"},
        {"empty track", head + "\tc.wav\t\tx.wav\t\n", "1", "must not be empty"},
        {"row past the end", head + "b.wav\tc.wav\t\tx.wav\t\n", "2", "has 1 rows, not 2"},
        {"row not a number", head + "b.wav\tc.wav\t\tx.wav\t\n", "1;touch PWNED", "not a row"},
    };
    for (const Case& c : cases) {
        std::ofstream(manifest, std::ios::trunc) << c.text;
        const std::string out = logs.file("bad.txt");
        EXPECT_EQ(runToEnd(command({"--row", manifest, c.row}), out), 2) << c.name;
        const std::string said = readFile(out);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        EXPECT_FALSE(exists(dir.file("x.wav"))) << c.name;
    }
    EXPECT_FALSE(anyPwned(dir.path()));
}

// The job-array script on a real, if small, Slurm: one task per row, all three masters.
TEST_F(Batch, TheSlurmArrayRendersEveryRow) {
    writeManifest("--epochs 1 --window 2 --preset ulvaren");
    const std::string out = logs.file("slurm.txt");
    const int rc =
        runToEnd({"bash", kSlurmHelper, dir.file("slurm"), manifest, LOOMSMITH_CLI_PATH}, out);
    if (rc == 3) GTEST_SKIP() << readFile(out);
    ASSERT_EQ(rc, 0) << readFile(out);
    for (const auto& m : masters) EXPECT_TRUE(exists(m)) << m << "\n" << readFile(out);
    EXPECT_FALSE(anyPwned(dir.path()));
}

} // namespace
