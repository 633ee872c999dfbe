// qel signature OBJECT KERNEL: what a kernel object declares about a function's parameters, read
// from the file without loading it (the library's QelKernelSignatureReport).
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "qel_profiling.h"

namespace qel_tool {
namespace {

// Prints the parameters that a kernel object declares for one function, from the JSON report that
// the library returns. RunSignature parses the report, tells an unreadable object from a kernel
// that declares nothing, and then prints either the raw report or a short table. Both of those
// cases end with EXIT_FINDING and a message on standard error.
struct SignatureCommandOptions {
    std::string object;
    std::string kernel;
    bool json = false;
};

int RunSignature(const SignatureCommandOptions& options)
{
    const std::string text = QelKernelSignatureReport(options.object.c_str(), options.kernel.c_str());
    const nlohmann::json report = nlohmann::json::parse(text);
    // The raw text goes out before the checks, so with --json a script gets the report on standard
    // output even when the status is EXIT_FINDING.
    if (options.json) {
        std::cout << text << "\n";
    }
    if (!report.at("ok").get<bool>()) {
        std::cerr << "qel signature: " << options.object << ": " << report.at("error").get<std::string>() << "\n";
        return EXIT_FINDING;
    }
    // The report can be ok and still hold no declaration, so this needs its own test before
    // param_count is read.
    if (!report.at("declared").get<bool>()) {
        std::cerr << "qel signature: " << options.object << ": kernel \"" << options.kernel
                  << "\" declares no parameters (QEL_KERNEL_PARAMS)\n";
        return EXIT_FINDING;
    }
    if (options.json) {
        return 0;
    }
    const nlohmann::json& signature = report.at("signature");
    // A null signature means that the number of parameters is known but not their types; the count
    // line is then all that is printed.
    std::cout << "kernel " << options.kernel << ": " << report.at("param_count").dump() << " parameters"
              << (signature.is_null() ? " (no types declared)" : "") << "\n";
    if (!signature.is_null()) {
        for (const nlohmann::json& p : signature.at("params")) {
            std::cout << "  " << p.at("index").dump() << "  " << p.at("c_type").get<std::string>() << "\n";
        }
    }
    return 0;
}

}  // namespace

CommandRun SetupSignature(CLI::App& app)
{
    auto options = std::make_shared<SignatureCommandOptions>();
    app.description("Show the parameters that kernel object OBJECT declares for KERNEL (loads nothing)");
    app.add_option("OBJECT", options->object, "the kernel object file")->required();
    app.add_option("KERNEL", options->kernel, "the kernel function's name")->required();
    app.add_flag("--json", options->json, "the library's report as JSON");
    return [options] { return RunSignature(*options); };
}

}  // namespace qel_tool
