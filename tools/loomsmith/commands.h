#pragma once
// Subcommands of the loomsmith tool. Each lives in its own cmd_<name>.cpp and registers
// itself with a static LOOMSMITH_COMMAND(...) line, so adding one touches no other file.
#include <string>
#include <vector>

namespace loomcli {

// argv[0] is the subcommand name; returns the process exit code.
using CommandFn = int (*)(int argc, char** argv);

struct Command {
    const char* name;
    const char* summary;
    CommandFn run;
};

struct CommandRegistrar {
    explicit CommandRegistrar(Command c);
};

const std::vector<Command>& allCommands();

// Small argument helpers: every failure prints one line on stderr and returns false.
bool wantsHelp(int argc, char** argv);
bool parseDouble(const std::string& text, double& out);
bool parseInt(const std::string& text, long long& out);
// Finds "--name VALUE" (or "--name=VALUE"); returns true when present.
bool optionValue(int argc, char** argv, const std::string& name, std::string& out);
// Positional arguments: everything that is not an option or an option's value.
// valueOptions lists the options that take a value.
std::vector<std::string> positionals(int argc, char** argv,
                                     const std::vector<std::string>& valueOptions);
int fail(const std::string& message); // prints "loomsmith: message" to stderr, returns 2

} // namespace loomcli

#define LOOMSMITH_CMD_CAT2(a, b) a##b
#define LOOMSMITH_CMD_CAT(a, b) LOOMSMITH_CMD_CAT2(a, b)
#define LOOMSMITH_COMMAND(name, summary, fn)                                                       \
    static ::loomcli::CommandRegistrar LOOMSMITH_CMD_CAT(loomsmithCommand_, __LINE__)(             \
        ::loomcli::Command{name, summary, fn})
