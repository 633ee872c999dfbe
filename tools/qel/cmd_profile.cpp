// qel profile FILE: a QEL_SIM_PROFILE file as tables, read by the library (QelProfileReport): per
// launch its blocks with their start, end, SyncAll waits and running time, the slowest block, and
// the runtime calls by total time.
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "qel_profiling.h"

namespace qel_tool {
namespace {

using nlohmann::json;

// Prints a profile as fixed-width text tables from the JSON report that the library makes of it.
// RunProfile parses the report, stops at its error if it has one, then writes a table for each
// launch and one for the runtime calls. Ms turns the report's microseconds into milliseconds and
// Cell aligns them, so the widths passed to Cell have to agree with the header lines.
std::string Ms(const json& us)
{
    // 1500 us becomes "1.500"; snprintf cuts a longer text to the buffer instead of writing past
    // it.
    char text[32];
    (void)std::snprintf(text, sizeof(text), "%.3f", us.get<double>() / 1000.0);
    return text;
}

// Pads on the left: "42" in width 7 gets five spaces. A text as wide as its column or wider comes
// back whole, so the row shifts but no digit is lost.
std::string Cell(const std::string& text, size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

int RunProfile(const std::string& path)
{
    const json report = json::parse(QelProfileReport(path.c_str()));
    if (!report.at("ok").get<bool>()) {
        const uint32_t line = report.at("/error/line"_json_pointer).get<uint32_t>();
        std::cerr << path << (line > 0 ? ":" + std::to_string(line) : "") << ": error: "
                  << report.at("/error/message"_json_pointer).get<std::string>() << "\n";
        return EXIT_FINDING;
    }
    const json& launches = report.at("launches");
    // Having no launch is not a failure: the calls table below is still printed and the status is
    // 0.
    if (launches.empty()) {
        std::cout << path << ": no launch (no block ran a kernel)\n";
    }
    size_t number = 0;
    for (const json& launch : launches) {
        const json& blocks = launch.at("blocks");
        // This is a block's number, compared with each entry's "block", not a position in the
        // array.
        const uint64_t slowest = launch.at("slowest").get<uint64_t>();
        std::cout << "launch " << ++number << ": kernel " << launch.at("kernel").get<std::string>() << "\n";
        std::cout << "  block  start ms    end ms    run ms  SyncAll  waiting ms  running ms\n";
        for (const json& b : blocks) {
            const uint64_t block = b.at("block").get<uint64_t>();
            std::cout << Cell(std::to_string(block), 7) << Cell(Ms(b.at("start_us")), 10) << Cell(Ms(b.at("end_us")), 10)
                      << Cell(Ms(b.at("run_us")), 10) << Cell(std::to_string(b.at("syncs").get<uint64_t>()), 9)
                      << Cell(Ms(b.at("wait_us")), 12) << Cell(Ms(b.at("running_us")), 12)
                      << (block == slowest ? "  slowest" : "") << "\n";
        }
        // Searches by number again for the slowest block's running time; without a match the
        // summary line is left out.
        for (const json& b : blocks) {
            if (b.at("block").get<uint64_t>() == slowest) {
                std::cout << "  the launch: " << Ms(launch.at("wall_us")) << " ms over " << blocks.size()
                          << " blocks; slowest block " << slowest << ": " << Ms(b.at("running_us"))
                          << " ms running\n";
            }
        }
    }
    const json& calls = report.at("calls");
    if (!calls.empty()) {
        // The sum has to be complete before the first row, as each share is a part of it: 50 us of
        // 200 us prints 25.0%.
        double total = 0;
        for (const json& c : calls) {
            total += c.at("total_us").get<double>();
        }
        std::cout << "runtime calls by total time:\n  call                      count    total ms   share\n";
        for (const json& c : calls) {
            const std::string name = c.at("name").get<std::string>();
            // With a total of zero the share is 0.0%, which avoids dividing by zero.
            char share[16];
            (void)std::snprintf(share, sizeof(share), "%.1f%%",
                                total > 0 ? 100.0 * c.at("total_us").get<double>() / total : 0.0);
            // Names are padded to 24 characters; a longer one still gets one space before its
            // count.
            std::cout << "  " << name << std::string(name.size() < 24 ? 24 - name.size() : 1, ' ')
                      << Cell(std::to_string(c.at("count").get<uint64_t>()), 7) << Cell(Ms(c.at("total_us")), 12)
                      << Cell(share, 8) << "\n";
        }
    }
    return 0;
}

}  // namespace

CommandRun SetupProfile(CLI::App& app)
{
    auto path = std::make_shared<std::string>();
    app.description(
        "Show a QEL_SIM_PROFILE file as tables: per launch each block's start, end, SyncAll waits and "
        "running time (its run less the waits), the slowest block, and the runtime calls by total time");
    app.add_option("FILE", *path, "the profile (trace-event JSON) that QEL_SIM_PROFILE=FILE wrote")->required();
    return [path] { return RunProfile(*path); };
}

}  // namespace qel_tool
