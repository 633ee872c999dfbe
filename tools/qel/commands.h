// qel's subcommands as one table. A subcommand is one cmd_<name>.cpp file with its own options, a
// setup function that registers them on the subcommand's CLI11 App, and a run function; adding one
// is that file, its setup's declaration here and its row in COMMANDS.
#ifndef QEL_TOOLS_QEL_COMMANDS_H_
#define QEL_TOOLS_QEL_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dtype.h"

namespace qel_tool {

constexpr int EXIT_FINDING = 1;
constexpr int EXIT_USAGE = 2;

// What a subcommand does once the command line is parsed: its exit status. It holds the options its
// setup registered (CLI11 fills them in during the parse) and may throw; main() reports that.
using CommandRun = std::function<int()>;

struct Command {
    const char* name;
    // Sets the subcommand's description, registers its options and arguments on `app` and returns
    // its run function bound to them. `app` outlives the returned function.
    CommandRun (*setup)(CLI::App& app);
};

CommandRun SetupCheck(CLI::App& app);
CommandRun SetupRun(CLI::App& app);
CommandRun SetupProfile(CLI::App& app);
CommandRun SetupCompare(CLI::App& app);
CommandRun SetupShow(CLI::App& app);
CommandRun SetupSignature(CLI::App& app);

// In the order that qel --help lists them. A row without a setup function (or one whose setup
// returns no run function) is an internal error when its subcommand is used.
inline constexpr Command COMMANDS[] = {
    {"check", SetupCheck},
    {"run", SetupRun},
    {"compare", SetupCompare},
    {"show", SetupShow},
    {"profile", SetupProfile},
    {"signature", SetupSignature},
};

// Validators and helpers that several subcommands share (cmd_common.cpp).

// CLI11 checks: "" when the text is valid, else the message.
std::string CheckDtype(const std::string& text);
std::string CheckShape(const std::string& text);
// A tolerance: a finite number >= 0. An ulp count: digits only.
std::string CheckTolerance(const std::string& text);
std::string CheckUlp(const std::string& text);
// The type of a --dtype that CheckDtype has passed; null, with the reason on standard error after
// "qel COMMAND: ", for a name it would refuse.
const Dtype* OptionDtype(const char* command, const std::string& text);
// The dimensions of an option that CheckShape has passed; empty when the option was not given.
std::vector<uint64_t> Shape(const std::string& text);
// Enters the case directory of -C; false (a usage error) when it does not exist.
bool EnterDirectory(const std::string& dir);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_COMMANDS_H_
