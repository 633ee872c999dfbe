// Expected-output files (see expect.h).
#include "expect.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace qel_tool {
namespace {

using nlohmann::json;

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

bool Entry(const json& entry, Expectation* e, std::string* error)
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
        e->output = static_cast<int64_t>(output.get<uint64_t>());
    } else if (output.is_string() && !output.get<std::string>().empty()) {
        e->outputPath = output.get<std::string>();
    } else {
        *error = "\"output\" must be an index >= 0 or a path";
        return false;
    }
    if (!entry.contains("file") || !entry.at("file").is_string() || entry.at("file").get<std::string>().empty()) {
        *error = "needs \"file\", the path of the expected bytes";
        return false;
    }
    e->file = entry.at("file").get<std::string>();
    if (!entry.contains("dtype") || !(entry.at("dtype").is_string() || entry.at("dtype").is_number_unsigned())) {
        *error = "needs \"dtype\" (" + DtypeNameList() + ")";
        return false;
    }
    const json& dtype = entry.at("dtype");
    e->dtype = FindDtype(dtype.is_string() ? dtype.get<std::string>() : std::to_string(dtype.get<uint64_t>()));
    if (e->dtype == nullptr) {
        *error = "unknown dtype " + dtype.dump() + " (" + DtypeNameList() + ")";
        return false;
    }
    if (!ReadTolerance(entry, "rtol", &e->tolerance.rtol, error) ||
        !ReadTolerance(entry, "atol", &e->tolerance.atol, error)) {
        return false;
    }
    if (entry.contains("ulp")) {
        if (!entry.at("ulp").is_number_unsigned()) {
            *error = "\"ulp\" must be a whole number >= 0";
            return false;
        }
        if (e->dtype->cls != DtypeClass::Float) {
            *error = "\"ulp\" applies to float types only, not " + std::string(e->dtype->name);
            return false;
        }
        if (entry.contains("atol")) {
            *error = "\"ulp\" and \"atol\" exclude each other";
            return false;
        }
        e->tolerance.ulp = entry.at("ulp").get<uint64_t>();
    }
    if (entry.contains("count")) {
        if (!entry.at("count").is_number_unsigned()) {
            *error = "\"count\" must be a whole number >= 0";
            return false;
        }
        e->count = entry.at("count").get<uint64_t>();
    }
    if (entry.contains("shape")) {
        const json& shape = entry.at("shape");
        if (!shape.is_array() || shape.empty()) {
            *error = "\"shape\" must be a list of dimensions";
            return false;
        }
        for (const json& d : shape) {
            if (!d.is_number_unsigned() || d.get<uint64_t>() == 0) {
                *error = "\"shape\" dimensions must be whole numbers > 0";
                return false;
            }
            e->shape.push_back(d.get<uint64_t>());
        }
        uint64_t count = 0;
        if (!ShapeCount(e->shape, &count)) {
            *error = "\"shape\" holds more elements than 64 bits count";
            return false;
        }
    }
    return true;
}

// The 1-based line of byte `at` (at most text.size()).
uint32_t LineAt(const std::string& text, size_t at)
{
    return static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
}

}  // namespace

bool ShapeCount(const std::vector<uint64_t>& shape, uint64_t* count)
{
    uint64_t n = 1;
    for (uint64_t d : shape) {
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

bool ParseExpectations(const std::string& text, std::vector<Expectation>* out, std::string* error,
                       ExpectErrorPlace* place)
{
    out->clear();
    ExpectErrorPlace unused;
    place = place != nullptr ? place : &unused;
    *place = ExpectErrorPlace();
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        place->byte = e.byte;
        *error = std::string("not valid JSON: ") + e.what();
        return false;
    } catch (const json::exception& e) {
        // A syntax error, or a number beyond what JSON numbers hold here.
        *error = std::string("not valid JSON: ") + e.what();
        return false;
    }
    if (!doc.is_object()) {
        *error = "must be a JSON object with \"outputs\"";
        return false;
    }
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        if (key != "outputs") {
            *error = "unknown key \"" + key + "\" (the file holds \"outputs\" only)";
            return false;
        }
    }
    if (!doc.contains("outputs") || !doc.at("outputs").is_array()) {
        *error = "needs \"outputs\", a list of expected outputs";
        return false;
    }
    size_t index = 0;
    for (const json& entry : doc.at("outputs")) {
        Expectation e;
        std::string why;
        if (!Entry(entry, &e, &why)) {
            *error = "outputs[" + std::to_string(index) + "] " + why;
            // An entry without its "output" key has no line that ExpectEntryLine could find.
            if (entry.is_object() && entry.contains("output")) {
                place->entry = static_cast<int64_t>(index);
            }
            out->clear();
            return false;
        }
        out->push_back(std::move(e));
        ++index;
    }
    return true;
}

bool SameOutputPath(const std::string& entryPath, const std::string& cfgPath)
{
    return std::filesystem::path(entryPath).lexically_normal() == std::filesystem::path(cfgPath).lexically_normal();
}

uint32_t ExpectEntryLine(const std::string& text, size_t entry)
{
    // The key "output" followed by its colon; "outputs" and a value that reads "output" are not it.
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

uint32_t ExpectErrorLine(const std::string& text, const ExpectErrorPlace& place)
{
    if (place.byte > 0) {
        return LineAt(text, static_cast<size_t>(std::min<uint64_t>(place.byte - 1, text.size())));
    }
    return place.entry >= 0 ? ExpectEntryLine(text, static_cast<size_t>(place.entry)) : 0;
}

}  // namespace qel_tool
