// QEL_SIM_OUTPUT_TYPES: parsing the outputs' element types and tolerances.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "checks/sim_output_types.h"
#include "qel_sim/kernel_abi.h"
#include "qel_sim/printf_format.h"

namespace qel_sim {
namespace {

// Accepts text only if strtod consumes all of it, so "1e-6x" fails, as do "nan", "inf" and
// negative numbers. *value may be overwritten even when the result is false.
bool Number(const std::string& text, double* value)
{
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    *value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(*value) && *value >= 0;
}

bool Whole(const std::string& text, uint64_t limit, uint64_t* value)
{
    // 20 digits is the length of the largest uint64_t; longer text is refused even if it is only
    // leading zeros.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    *value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + digit > limit without overflowing. With limit 4294967295 and value
        // 429496729, digit 5 gives a bound of 429496729 and passes, while digit 6 gives 429496728
        // and fails. The limit must be at least 9, or limit - digit could wrap.
        if (*value > (limit - digit) / 10) {
            return false;
        }
        *value = *value * 10 + digit;
    }
    return true;
}

// Keeps empty parts: "a,,b" gives three, and empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t next = text.find(by, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            return parts;
        }
        at = next + 1;
    }
}

}  // namespace

bool ParseOutputTypes(const std::string& text, std::vector<OutputType>* types, std::string* why)
{
    types->clear();
    // Without this return, Split would yield one empty entry, which fails below as malformed; a
    // trailing comma does fail that way.
    if (text.empty()) {
        return true;
    }
    for (const std::string& entry : Split(text, ',')) {
        const std::vector<std::string> fields = Split(entry, ':');
        OutputType t;
        uint64_t output = 0;
        if (fields.size() < 2 || !Whole(fields[0], UINT32_MAX, &output)) {
            *why = "'" + entry + "' is not OUTPUT:DTYPE[:rtol=R][:atol=A][:ulp=N]";
            return false;
        }
        t.output = static_cast<uint32_t>(output);
        // kPrintTypeCount marks "no name matched" until the loop finds one.
        t.type = kPrintTypeCount;
        for (uint32_t code = 0; code < kPrintTypeCount; ++code) {
            if (fields[1] == kPrintTypes[code].name) {
                t.type = code;
            }
        }
        if (t.type == kPrintTypeCount) {
            *why = "'" + fields[1] + "' is no element type (uint8 ... int64, float16, float32)";
            return false;
        }
        for (size_t k = 2; k < fields.size(); ++k) {
            const std::string& f = fields[k];
            const size_t eq = f.find('=');
            const std::string key = f.substr(0, eq);
            // A field with no '=' becomes a key with an empty value, which both Number and Whole
            // reject.
            const std::string value = eq == std::string::npos ? "" : f.substr(eq + 1);
            bool ok = false;
            if (key == "rtol") {
                ok = Number(value, &t.rtol);
            } else if (key == "atol") {
                ok = Number(value, &t.atol);
            } else if (key == "ulp") {
                // Relies on the type having been resolved above, since kPrintTypes is indexed with
                // it.
                ok = kPrintTypes[t.type].isFloat && Whole(value, UINT32_MAX, &t.ulp);
                t.hasUlp = ok;
            }
            if (!ok) {
                *why = "'" + f + "' of output " + fields[0] + " is not rtol=R, atol=A (numbers >= 0) or ulp=N (a "
                       "whole number, float types only)";
                return false;
            }
        }
        // Reached only once every field has parsed, so a failing entry is never stored in part.
        types->push_back(t);
    }
    return true;
}

bool OutputTypeOfElement(uint32_t element, uint32_t* type)
{
    // The signature's codes follow the case configuration's dtype order, the printf table its own.
    static const uint32_t kByElement[] = {QEL_SIM_PRINT_U8,  QEL_SIM_PRINT_I8,  QEL_SIM_PRINT_U16, QEL_SIM_PRINT_I16,
                                          QEL_SIM_PRINT_U32, QEL_SIM_PRINT_I32, QEL_SIM_PRINT_U64, QEL_SIM_PRINT_I64,
                                          QEL_SIM_PRINT_F16, QEL_SIM_PRINT_F32};
    static_assert(sizeof(kByElement) / sizeof(kByElement[0]) == QEL_SIM_ELEMENT_FLOAT32 + 1, "one per typed element");
    // The assertion ties the table's length to this bound, so any code that passes is a valid
    // index. *type stays untouched on false.
    if (element > QEL_SIM_ELEMENT_FLOAT32) {
        return false;
    }
    *type = kByElement[element];
    return true;
}

}  // namespace qel_sim
