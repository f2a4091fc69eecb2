/*
 * Finds the command named by the first argument and runs it, and supplies the argument helpers
 * that commands share. Commands add themselves to one list through static objects before main
 * starts. main then builds its own argument array, answers --help and --version itself and hands
 * the rest to the matching command, whose return value becomes the exit code. The parsing helpers
 * change their out parameter only on success.
 */
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "dsp/cpu_features.h"
#include "platform/system_decoder.h"
#include "platform/system_info.h"

namespace loomcli {

static std::vector<Command>& registry() {
    // Built on first use, so a registrar in another file that runs before this file's own statics
    // still finds a live vector.
    static std::vector<Command> commands;
    return commands;
}

CommandRegistrar::CommandRegistrar(Command c) { registry().push_back(c); }
const std::vector<Command>& allCommands() { return registry(); }

bool wantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

bool parseDouble(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success. "1e999" is rejected
    // that way and "12x" by the end check, while "nan" and "inf" pass, so callers must test the
    // range.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != 0) return false;
    out = v;
    return true;
}

bool parseInt(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != 0) return false;
    out = v;
    return true;
}

// The search does not stop at the first match, so the last one wins: "--rate 44100 --rate 48000"
// gives 48000.
bool optionValue(int argc, char** argv, const std::string& name, std::string& out) {
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == name && i + 1 < argc) {
            out = argv[++i];
            found = true;
        } else if (a.size() > name.size() + 1 && a.compare(0, name.size(), name) == 0 &&
                   a[name.size()] == '=') {
            out = a.substr(name.size() + 1);
            found = true;
        }
    }
    return found;
}

std::vector<std::string> positionals(int argc, char** argv,
                                     const std::vector<std::string>& valueOptions) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            // Everything after a bare "--" is positional, even if it starts with dashes.
            for (++i; i < argc; ++i) out.push_back(argv[i]);
            break;
        }
        if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            // "--name=value" carries its value along, so only the form without '=' skips the next
            // argument.
            if (a.find('=') == std::string::npos)
                for (const auto& v : valueOptions)
                    if (a == v) {
                        ++i;
                        break;
                    }
            continue;
        }
        out.push_back(a);
    }
    return out;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "loomsmith: %s\n", message.c_str());
    return 2;
}

} // namespace loomcli

// The plug-in's own version number (the one hosts are told); tool and plug-in ship together.
constexpr int kProductVersion = 2026;

static void printUsage(FILE* f) {
    std::fprintf(f, "usage: loomsmith <command> [options]   (loomsmith <command> --help)\n");
    std::fprintf(f, "       loomsmith --version\n\n");
    for (const auto& c : loomcli::allCommands()) std::fprintf(f, "  %-16s %s\n", c.name, c.summary);
}

int main(int argc, char** rawArgv) {
    std::setlocale(LC_ALL, "C"); // numbers in output always use '.'
    // UTF-8 on every OS; the pointers stay valid for the whole run.
    static std::vector<std::string> args = loom::programArguments(argc, rawArgv);
    std::vector<char*> argvStore;
    // The loop must take references: the pointers lead into the strings of args, and pointers into
    // copies would dangle.
    for (auto& a : args) argvStore.push_back(a.data());
    argvStore.push_back(nullptr);
    argc = int(args.size());
    char** argv = argvStore.data();
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        printUsage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        // The vector width in use, as LOOMSMITH_SIMD may have capped it, and the CPU's.
        std::printf("loomsmith %d (Velmor Trivane Loomsmith), %s, vectors %s (cpu %s)\n",
                    kProductVersion, loom::systemDecoderVersion().c_str(),
                    loom::simdLevelName(loom::simdLevel()),
                    loom::simdLevelName(loom::cpuSimdLevel()));
        return 0;
    }
    // The command's own name becomes its argv[0], which is why the helpers start at index 1.
    for (const auto& c : loomcli::allCommands())
        if (std::strcmp(c.name, argv[1]) == 0) return c.run(argc - 1, argv + 1);
    return loomcli::fail(std::string("unknown command '") + argv[1] + "' (see loomsmith --help)");
}
