// Stand-in for the platform's bounds-checked functions. Only the constraints that the system relies
// on are checked; the real library takes this one's place on the device's platform.
#include "securec.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The real library refuses destination sizes beyond this, which also catches negative sizes
// converted to size_t.
constexpr size_t kSecurecMemMaxLen = 0x7fffffffUL;

bool Overlaps(const void* dest, const void* src, size_t count)
{
    uintptr_t d = reinterpret_cast<uintptr_t>(dest);
    uintptr_t s = reinterpret_cast<uintptr_t>(src);
    return (d < s) ? (s - d < count) : (d - s < count);
}

// Reads a run of decimal digits at *p (advancing it), saturating at `limit`; -1 when there are none.
long long ReadCount(const char*& p, size_t limit)
{
    if (*p < '0' || *p > '9') {
        return -1;
    }
    size_t value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < limit) {
            value = value * 10 + static_cast<size_t>(*p - '0');
        }
        ++p;
    }
    return static_cast<long long>(value < limit ? value : limit);
}

bool IsLengthModifier(char c)
{
    switch (c) {
        case 'h':
        case 'l':
        case 'L':
        case 'j':
        case 'z':
        case 't':
        case 'q':
            return true;
        default:
            return false;
    }
}

// Conversions for which the precision is a minimum number of characters. For "s" (and "g") it is
// an upper bound, so it never makes a text too long.
bool PrecisionIsMinimum(char c)
{
    switch (c) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'a':
        case 'A':
            return true;
        default:
            return false;
    }
}

// True when the conversion specification starting after '%' at `spec` carries a width, or a
// precision that is a minimum for its conversion, which alone needs `limit` characters or more.
// *end is left just past the part of the conversion that was read.
bool SpecNeedsAtLeast(const char* spec, size_t limit, const char** end)
{
    const char* p = spec;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
        ++p;
    }
    long long width = ReadCount(p, limit);
    long long precision = -1;
    if (*p == '.') {
        ++p;
        precision = ReadCount(p, limit);
    }
    while (IsLengthModifier(*p)) {
        ++p;
    }
    *end = p;
    const long long bound = static_cast<long long>(limit);
    return width >= bound || (PrecisionIsMinimum(*p) && precision >= bound);
}

// Refuses, before formatting anything, a format whose widths or precisions cannot fit. One pass
// over the format; text between conversions is only stepped over.
bool FormatCannotFit(const char* format, size_t destMax)
{
    for (const char* p = format; *p != '\0';) {
        if (*p++ != '%') {
            continue;
        }
        if (*p == '%') {
            ++p;
            continue;
        }
        if (SpecNeedsAtLeast(p, destMax, &p)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// A destination of size 0 is valid for a count of 0 (as in Annex K), so an empty input or output
// copies nothing and succeeds.
extern "C" errno_t memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (dest == nullptr || destMax > kSecurecMemMaxLen) {
        return QEL_SECUREC_EINVAL;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return QEL_SECUREC_EINVAL;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return QEL_SECUREC_ERANGE;
    }
    if (count == 0) {
        return EOK;
    }
    if (Overlaps(dest, src, count)) {
        std::memset(dest, 0, destMax);
        return QEL_SECUREC_EOVERLAP;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

// Like memcpy_s, a destination of size 0 is valid for a count of 0.
extern "C" errno_t memset_s(void* dest, size_t destMax, int c, size_t count)
{
    if (dest == nullptr || destMax > kSecurecMemMaxLen) {
        return QEL_SECUREC_EINVAL;
    }
    if (count > destMax) {
        std::memset(dest, c, destMax);
        return QEL_SECUREC_ERANGE;
    }
    std::memset(dest, c, count);
    return EOK;
}

extern "C" int snprintf_s(char* strDest, size_t destMax, size_t count, const char* format, ...)
{
    if (strDest == nullptr || destMax == 0 || destMax > kSecurecMemMaxLen || format == nullptr) {
        return -1;
    }
    size_t limit = count < destMax ? count + 1 : destMax;
    if (FormatCannotFit(format, limit)) {
        strDest[0] = '\0';
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int written = std::vsnprintf(strDest, limit, format, ap);
    va_end(ap);
    if (written < 0 || static_cast<size_t>(written) >= limit) {
        strDest[0] = '\0';
        return -1;
    }
    return written;
}
