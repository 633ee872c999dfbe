// Expected-output files (see expect.h).
#include "expect.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "qel_profiling.h"

namespace qel_tool {
namespace {

using nlohmann::json;

// Turns one element of the report's "outputs" array into an Expectation. A missing key or a wrong
// type makes at() or get() throw a json::exception, which ReadExpectations catches and turns into
// a refusal of the whole file.
Expectation FromReport(const json& entry)
{
    Expectation e;
    const json& output = entry.at("output");
    if (output.is_string()) {
        e.outputPath = output.get<std::string>();
    } else {
        e.output = output.get<int64_t>();
    }
    e.file = entry.at("file").is_null() ? std::string() : entry.at("file").get<std::string>();
    // The library's code and name of the type; a type this qel does not know stays null.
    const Dtype* dtype = DtypeByCode(entry.at("dtype_code").get<uint32_t>());
    // Code and name must both agree: the code only picks a row of this qel's table, and a library
    // with another table could give that row a different name. ReadExpectations refuses the file
    // on null.
    e.dtype = dtype != nullptr && entry.at("dtype").get<std::string>() == dtype->name ? dtype : nullptr;
    e.tolerance.rtol = entry.at("rtol").get<double>();
    e.tolerance.atol = entry.at("atol").get<double>();
    if (!entry.at("ulp").is_null()) {
        e.tolerance.ulp = entry.at("ulp").get<uint64_t>();
    }
    if (!entry.at("count").is_null()) {
        e.count = entry.at("count").get<uint64_t>();
    }
    if (!entry.at("shape").is_null()) {
        e.shape = entry.at("shape").get<std::vector<uint64_t>>();
    }
    e.line = entry.at("line").get<uint32_t>();
    return e;
}

}  // namespace

bool ShapeCount(const std::vector<uint64_t>& shape, uint64_t* count)
{
    uint64_t n = 1;
    for (uint64_t d : shape) {
        // Dividing first finds the overflow before it can wrap: for 4294967296 x 4294967296, n
        // exceeds UINT64_MAX / d = 4294967295. A zero dimension skips the division and makes the
        // product 0.
        if (d != 0 && n > UINT64_MAX / d) {
            return false;
        }
        n *= d;
    }
    *count = n;
    return true;
}

bool ParseShape(const std::string& text, std::vector<uint64_t>* shape, std::string* error)
{
    shape->clear();
    std::string part;
    const auto take = [&]() {
        // Nineteen digits at most keep std::stoull from throwing, since 9999999999999999999 still
        // fits 64 bits. The tests before it leave it digits only.
        if (part.empty() || part.size() > 19 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoull(part) == 0) {
            *error = "shape \"" + text + "\": dimensions are whole numbers > 0 separated by ',' or 'x'";
            return false;
        }
        shape->push_back(std::stoull(part));
        part.clear();
        return true;
    };
    for (char c : text) {
        if (c == ',' || c == 'x') {
            if (!take()) {
                return false;
            }
        } else {
            part.push_back(c);
        }
    }
    // No separator follows the last dimension, so it is taken here: "4,16" pushes 4 at the comma
    // and 16 now. "" and "4," arrive with an empty part and are refused.
    if (!take()) {
        return false;
    }
    uint64_t count = 0;
    if (!ShapeCount(*shape, &count)) {
        *error = "shape \"" + text + "\" holds more elements than 64 bits count";
        return false;
    }
    return true;
}

ExpectFile ReadExpectations(const std::string& name)
{
    ExpectFile file;
    try {
        const json report = json::parse(QelExpectReport(name.c_str()));
        file.present = report.value("present", true);
        file.ok = report.at("ok").get<bool>();
        if (!file.ok) {
            file.error = report.at("/error/message"_json_pointer).get<std::string>();
            file.errorLine = report.at("/error/line"_json_pointer).get<uint32_t>();
            return file;
        }
        for (const json& entry : report.at("outputs")) {
            file.entries.push_back(FromReport(entry));
            if (file.entries.back().dtype == nullptr) {
                // A library that knows an element type this qel does not.
                file.ok = false;
                file.error = "outputs[" + std::to_string(file.entries.size() - 1) + "] unknown dtype " +
                             entry.at("dtype").dump() + " (" + DtypeNameList() + ")";
                // Copied before clear() destroys the entry it comes from.
                file.errorLine = file.entries.back().line;
                file.entries.clear();
                return file;
            }
        }
    } catch (const json::exception& e) {
        // The exception may come after some entries were added, so the result starts afresh;
        // present is then set, so that an unreadable report does not pass for a case without
        // expectations.
        file = ExpectFile();
        file.present = true;
        file.ok = false;
        file.error = std::string("the library's report of the file is not readable: ") + e.what();
    }
    return file;
}

bool SameOutputPath(const std::string& entryPath, const std::string& cfgPath)
{
    // Compares text only: the disk is not consulted, symbolic links are not resolved, and a
    // relative path does not match its absolute form.
    return std::filesystem::path(entryPath).lexically_normal() == std::filesystem::path(cfgPath).lexically_normal();
}

}  // namespace qel_tool
