// qel: the kernel developer's command over libqel_profiling. Exit status: 0 ok, 1 a finding or a
// failure, 2 a usage error.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

int main(int argc, char** argv)
{
    CLI::App app{
        "qel: check a kernel case before it runs, run it against its expected outputs, compare and show "
        "output files.\nExit status: 0 ok, 1 a finding or a failure, 2 a usage error.",
        "qel"};
    app.set_version_flag("--version", std::string("qel ") + QEL_VERSION);
    app.require_subcommand(1);

    std::vector<std::pair<CLI::App*, qel_tool::CommandRun>> subcommands;
    for (const qel_tool::Command& command : qel_tool::COMMANDS) {
        CLI::App* sub = app.add_subcommand(command.name);
        subcommands.emplace_back(sub, command.setup != nullptr ? command.setup(*sub) : qel_tool::CommandRun());
    }

    // CLI11 reads "--option=" with nothing after the "=" as the option without its value and takes
    // the next word for it (a case name, another switch): a run would then go on with a value the
    // user never gave. Refused here instead.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            break;
        }
        if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=') {
            std::fprintf(stderr, "qel: %s has no value after the '='\nRun with --help for more information.\n",
                         arg.c_str());
            return qel_tool::EXIT_USAGE;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : qel_tool::EXIT_USAGE;
    }

    // A fault of qel itself is said plainly rather than ending in std::terminate.
    try {
        for (const auto& [sub, run] : subcommands) {
            if (sub->parsed()) {
                if (!run) {
                    throw std::logic_error("the subcommand " + sub->get_name() + " has no run function");
                }
                return run();
            }
        }
        throw std::logic_error("no subcommand was parsed");
    } catch (const std::exception& e) {
        std::cerr << "qel: internal error: " << e.what() << "\n";
        return qel_tool::EXIT_FINDING;
    }
}
