// The expected-outputs reader (see expect_report.h and QelExpectReport in qel_profiling.h).
//
// nlohmann-json is used here only, header-only and private to the library: it adds nothing that
// the installed library or its consumers need at run or build time.
#include "expect_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "case_report.h"
#include "element_types.h"
#include "files.h"
#include "logging/logging.h"
#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"

namespace qel_profiling {
namespace {

using nlohmann::json;

constexpr int REPORT_SCHEMA = 1;

// `text` as a JSON string value: bytes that are not UTF-8 stand for the code point of the same
// value, as everywhere in the library's reports (a parser's message may quote such bytes).
json Text(const std::string& text) { return json::parse(JsonQuote(text)); }

bool ReadTolerance(const json& entry, const char* key, double* value, std::string* error)
{
    if (!entry.contains(key)) {
        return true;
    }
    const json& v = entry.at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0) {
        *error = std::string("\"") + key + "\" must be a number >= 0";
        return false;
    }
    *value = v.get<double>();
    return true;
}

// One entry of "outputs", checked key by key, as the report writes it (without its place); false
// with the reason otherwise. The checks run in this order so that an entry broken in several ways
// is refused for the same reason every time.
bool Entry(const json& entry, json* out, std::string* error)
{
    if (!entry.is_object()) {
        *error = "is not an object";
        return false;
    }
    for (const auto& [key, value] : entry.items()) {
        (void)value;
        if (key != "output" && key != "file" && key != "dtype" && key != "rtol" && key != "atol" && key != "ulp" &&
            key != "shape" && key != "count") {
            *error = "unknown key \"" + key + "\" (keys: output, file, dtype, rtol, atol, ulp, count, shape)";
            return false;
        }
    }
    if (!entry.contains("output")) {
        *error = "has no \"output\" (its index or path)";
        return false;
    }
    const json& output = entry.at("output");
    if (output.is_number_unsigned()) {
        if (output.get<uint64_t>() > UINT32_MAX) {
            *error = "\"output\" index is out of range";
            return false;
        }
        (*out)["output"] = output.get<uint64_t>();
    } else if (output.is_string() && !output.get<std::string>().empty()) {
        (*out)["output"] = output;
    } else {
        *error = "\"output\" must be an index >= 0 or a path";
        return false;
    }
    // Without "file" the entry only says how to read the output (dtype, shape): nothing to compare.
    if (!entry.contains("file")) {
        (*out)["file"] = nullptr;
    } else if (!entry.at("file").is_string() || entry.at("file").get<std::string>().empty()) {
        *error = "needs \"file\", the path of the expected bytes";
        return false;
    } else {
        (*out)["file"] = entry.at("file");
    }
    if (!entry.contains("dtype") || !(entry.at("dtype").is_string() || entry.at("dtype").is_number_unsigned())) {
        *error = "needs \"dtype\" (" + ElementTypeNames() + ")";
        return false;
    }
    const json& dtype = entry.at("dtype");
    const ElementType* type =
        FindElementType(dtype.is_string() ? dtype.get<std::string>() : std::to_string(dtype.get<uint64_t>()));
    if (type == nullptr) {
        *error = "unknown dtype " + dtype.dump() + " (" + ElementTypeNames() + ")";
        return false;
    }
    (*out)["dtype"] = type->name;
    (*out)["dtype_code"] = type->code;
    (*out)["dtype_bytes"] = type->bytes;
    double rtol = 0;
    double atol = 0;
    if (!ReadTolerance(entry, "rtol", &rtol, error) || !ReadTolerance(entry, "atol", &atol, error)) {
        return false;
    }
    (*out)["rtol"] = rtol;
    (*out)["atol"] = atol;
    (*out)["ulp"] = nullptr;
    if (entry.contains("ulp")) {
        if (!entry.at("ulp").is_number_unsigned()) {
            *error = "\"ulp\" must be a whole number >= 0";
            return false;
        }
        if (!type->IsFloat()) {
            *error = "\"ulp\" applies to float types only, not " + std::string(type->name);
            return false;
        }
        if (entry.contains("atol")) {
            *error = "\"ulp\" and \"atol\" exclude each other";
            return false;
        }
        (*out)["ulp"] = entry.at("ulp").get<uint64_t>();
    }
    (*out)["count"] = nullptr;
    if (entry.contains("count")) {
        if (!entry.at("count").is_number_unsigned()) {
            *error = "\"count\" must be a whole number >= 0";
            return false;
        }
        (*out)["count"] = entry.at("count").get<uint64_t>();
    }
    (*out)["shape"] = nullptr;
    if (entry.contains("shape")) {
        const json& shape = entry.at("shape");
        if (!shape.is_array() || shape.empty()) {
            *error = "\"shape\" must be a list of dimensions";
            return false;
        }
        json dims = json::array();
        uint64_t count = 1;
        bool fits = true;
        for (const json& d : shape) {
            if (!d.is_number_unsigned() || d.get<uint64_t>() == 0) {
                *error = "\"shape\" dimensions must be whole numbers > 0";
                return false;
            }
            const uint64_t n = d.get<uint64_t>();
            fits = fits && count <= UINT64_MAX / n;
            count = fits ? count * n : count;
            dims.push_back(n);
        }
        if (!fits) {
            *error = "\"shape\" holds more elements than 64 bits count";
            return false;
        }
        (*out)["shape"] = std::move(dims);
    }
    return true;
}

// The 1-based line of byte `at` (at most text.size()).
uint32_t LineAt(const std::string& text, size_t at)
{
    return static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
}

// The 1-based line of entry `entry` of "outputs": the line of its "output" key, which every read
// entry has; 0 when the text has fewer. The key is "output" followed by its colon: "outputs" and
// a value that reads "output" are not it.
uint32_t EntryLine(const std::string& text, size_t entry)
{
    size_t seen = 0;
    for (size_t at = text.find("\"output\""); at != std::string::npos; at = text.find("\"output\"", at + 1)) {
        const size_t next = text.find_first_not_of(" \t\r\n", at + 8);
        if (next == std::string::npos || text[next] != ':') {
            continue;
        }
        if (seen++ == entry) {
            return LineAt(text, at);
        }
    }
    return 0;
}

json Refusal(const std::string& message, uint32_t line)
{
    return {{"ok", false}, {"error", {{"message", Text(message)}, {"line", line}}}, {"outputs", json::array()}};
}

json TextReport(const std::string& text)
{
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        const uint64_t byte = std::min<uint64_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
        return Refusal(std::string("not valid JSON: ") + e.what(), e.byte > 0 ? LineAt(text, byte) : 0);
    } catch (const json::exception& e) {
        // A number beyond what JSON numbers hold here: no place to name.
        return Refusal(std::string("not valid JSON: ") + e.what(), 0);
    }
    if (!doc.is_object()) {
        return Refusal("must be a JSON object with \"outputs\"", 0);
    }
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        if (key != "outputs") {
            return Refusal("unknown key \"" + key + "\" (the file holds \"outputs\" only)", 0);
        }
    }
    if (!doc.contains("outputs") || !doc.at("outputs").is_array()) {
        return Refusal("needs \"outputs\", a list of expected outputs", 0);
    }
    json outputs = json::array();
    size_t index = 0;
    for (const json& entry : doc.at("outputs")) {
        json read = {{"entry", index}};
        std::string why;
        if (!Entry(entry, &read, &why)) {
            // An entry without its "output" key has no line that EntryLine could find: the refusal
            // is the file's then, not the line of the next entry's key.
            const bool placed = entry.is_object() && entry.contains("output");
            return Refusal("outputs[" + std::to_string(index) + "] " + why, placed ? EntryLine(text, index) : 0);
        }
        read["line"] = EntryLine(text, index);
        outputs.push_back(std::move(read));
        ++index;
    }
    return {{"ok", true}, {"error", nullptr}, {"outputs", std::move(outputs)}};
}

}  // namespace

std::string ExpectTextReportJson(const std::string& text) { return TextReport(text).dump(); }

std::string ExpectReportJson(const std::string& kernelName)
{
    const std::string path = "./kernel_meta/" + kernelName + ".expect.json";
    json report = {{"schema", REPORT_SCHEMA}, {"path", Text(path)}};
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // No file: the case states no expectations.
        report["present"] = false;
        report.update({{"ok", true}, {"error", nullptr}, {"outputs", json::array()}});
        return report.dump();
    }
    report["present"] = true;
    std::string text;
    std::string why;
    if (fd < 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
    }
    const bool read = fd >= 0 && ReadRegularFile(fd, UINT64_MAX, &text, &why);
    if (fd >= 0) {
        (void)close(fd);
    }
    report.update(read ? TextReport(text) : Refusal(why, 0));
    return report.dump();
}

namespace {

// The default tolerance of an entry that gives none: integers exact; floats as numpy's allclose
// for float32, and a float16 one with its 11-bit precision in mind.
struct DefaultTolerance {
    double rtol;
    double atol;
};
DefaultTolerance DefaultToleranceOf(const ElementType& type)
{
    if (!type.IsFloat()) {
        return {0.0, 0.0};
    }
    switch (FloatFormatOf(type)) {
        case FloatFormat::BINARY16:
            return {1e-3, 1e-5};
        case FloatFormat::BINARY32:
            return {1e-5, 1e-8};
    }
    return {0.0, 0.0};
}

// One entry of the file, its keys in the order the documentation gives them.
std::string EntryText(const json& entry)
{
    static const char* const KEYS[] = {"output", "file", "dtype", "rtol", "atol", "ulp", "count", "shape"};
    std::string text = "{";
    for (const char* key : KEYS) {
        if (entry.contains(key)) {
            text += (text.size() > 1 ? ", " : "") + json(key).dump() + ": " + entry.at(key).dump();
        }
    }
    return text + "}";
}

}  // namespace

std::string ExpectFileText(const std::string& entriesJson)
{
    json request;
    try {
        request = json::parse(entriesJson);
    } catch (const json::exception& e) {
        LOG(FATAL) << "the expected outputs to write are not valid JSON: " << e.what();
    }
    if (!request.is_object() || !request.contains("outputs") || !request.at("outputs").is_array()) {
        LOG(FATAL) << "the expected outputs to write need \"outputs\", a list of entries";
    }
    std::vector<json> entries;
    for (const json& given : request.at("outputs")) {
        json entry = given;
        if (entry.is_object() && entry.contains("dtype")) {
            const json& dtype = entry.at("dtype");
            const ElementType* type = dtype.is_string() ? FindElementType(dtype.get<std::string>())
                                      : dtype.is_number_unsigned()
                                          ? FindElementType(std::to_string(dtype.get<uint64_t>()))
                                          : nullptr;
            if (type != nullptr) {
                entry["dtype"] = type->name;
                if (!entry.contains("rtol") && !entry.contains("atol") && !entry.contains("ulp")) {
                    const DefaultTolerance tolerance = DefaultToleranceOf(*type);
                    entry["rtol"] = tolerance.rtol;
                    entry["atol"] = tolerance.atol;
                }
            }
        }
        entries.push_back(std::move(entry));
    }
    std::string text = "{\n  \"outputs\": [";
    for (size_t k = 0; k < entries.size(); ++k) {
        text += std::string(k == 0 ? "\n" : ",\n") + "    " + EntryText(entries[k]);
    }
    text += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";

    // What is written is what the reader takes, entry for entry.
    const json read = TextReport(text);
    if (!read.at("ok").get<bool>()) {
        LOG(FATAL) << "the expected outputs cannot be written: " << read.at("/error/message"_json_pointer).get<std::string>();
    }
    const json& back = read.at("outputs");
    for (size_t k = 0; k < entries.size(); ++k) {
        for (const auto& [key, value] : entries[k].items()) {
            const json& taken = back.at(k).at(key);
            const bool same = value.is_number() && taken.is_number() ? value.get<double>() == taken.get<double>()
                                                                      : value == taken;
            CHECK(same) << "outputs[" << k << "] \"" << key << "\" would be read back as " << taken.dump()
                        << ", not " << value.dump();
        }
    }
    return text;
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT int QelWriteExpectFile(const char* kernelName, const char* entriesJson)
{
    return dmlc::RunCatchingFatal(
        [&] {
            CHECK(kernelName != nullptr && kernelName[0] != '\0') << "QelWriteExpectFile needs a case name";
            CHECK(entriesJson != nullptr) << "QelWriteExpectFile needs the entries to write";
            const std::string text = qel_profiling::ExpectFileText(entriesJson);
            const std::string path = std::string("./kernel_meta/") + kernelName + ".expect.json";
            const qel_profiling::WriteResult written = qel_profiling::WriteWholeFile(path, text.data(), text.size());
            if (written != qel_profiling::WriteResult::OK) {
                const int error = errno;
                LOG(FATAL) << "cannot write " << path << ": " << std::strerror(error);
            }
        },
        false);
}

extern "C" QEL_EXPORT const char* QelExpectReport(const char* kernelName)
{
    return qel_profiling::KeepReport(
        [kernelName] { return qel_profiling::ExpectReportJson(kernelName == nullptr ? "" : kernelName); });
}
