// QEL_SIM_CHECK=order: a launch runs twice, its blocks one at a time in ascending and then in
// descending order, each on its own copy of device memory; when any device buffer ends up different,
// the results depend on the order in which blocks run, which a real device does not promise (a
// missing SyncAll, a block reading what another block writes). The ascending run's memory is kept.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "api/sim_config.h"
#include "api/sim_runtime.h"
#include "checks/sim_findings.h"
#include "checks/sim_init_check.h"
#include "checks/sim_order_check.h"
#include "launch/sim_exec.h"
#include "launch/sim_schedule.h"
#include "memory/sim_memory.h"
#include "runtime/qel_sim_control.h"

// The SDK's exact binary16 widening, without its Printf check (this is no kernel).
#define QEL_SIM_NO_PRINTF_CHECK
#include "qel_sim/kernel.h"
#include "qel_sim/printf_format.h"

namespace qel_sim {
namespace {

struct Saved {
    uintptr_t base;
    std::vector<uint8_t> bytes;
};

// The bytes of every live device allocation. Caller holds the state lock.
std::vector<Saved> Save(const Memory& memory)
{
    std::vector<Saved> saved;
    for (const Allocation* a : memory.DeviceAllocations()) {
        InitCheckOpen open(a->base, a->size);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(a->base);
        saved.push_back(Saved{a->base, std::vector<uint8_t>(p, p + a->size)});
    }
    return saved;
}

void Restore(const std::vector<Saved>& saved)
{
    for (const Saved& s : saved) {
        InitCheckOpen open(s.base, s.bytes.size());
        if (!s.bytes.empty()) {
            std::memcpy(reinterpret_cast<void*>(s.base), s.bytes.data(), s.bytes.size());
        }
    }
}

// True when the 4-byte words around every differing byte are normal float32 values within a
// relative 1e-5 of each other: what float atomics give when blocks add in another order.
bool OnlyFloatRounding(const uint8_t* a, const uint8_t* b, size_t size)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (std::memcmp(&a[i], &b[i], 4) == 0) {
            continue;
        }
        float x = 0;
        float y = 0;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        // Small integers read as subnormal floats: only normal values can be told to be rounding.
        if (!std::isnormal(x) || !std::isnormal(y) || std::fabs(x - y) > 1e-5f * std::fmax(std::fabs(x), std::fabs(y))) {
            return false;
        }
    }
    size_t tail = size / 4 * 4;
    return std::memcmp(a + tail, b + tail, size - tail) == 0;
}

// One element of an output as the order check compares it.
struct Element {
    bool isFloat = false;
    double real = 0;       // float types
    long double whole = 0;  // integer types, exact for 64-bit values
    uint64_t ordinal = 0;  // float types: its place among the values of the type, for ulp
    std::string text;
};

Element Load(const uint8_t* p, uint32_t type)
{
    const PrintElementType& t = kPrintTypes[type];
    uint64_t bits = 0;
    std::memcpy(&bits, p, t.bytes);
    Element e;
    e.isFloat = t.isFloat;
    char text[64];
    if (t.isFloat) {
        float f = 0;
        if (t.bytes == 2) {
            f = HalfToFloat(Half{static_cast<uint16_t>(bits)});
        } else {
            std::memcpy(&f, &bits, sizeof(f));
        }
        e.real = f;
        // Ordinals make adjacent values adjacent numbers, negatives below positives, -0 = +0.
        const uint64_t sign = 1ull << (8 * t.bytes - 1);
        e.ordinal = (bits & sign) != 0 ? sign - (bits & (sign - 1)) : sign + bits;
        std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(f));
    } else if (t.isSigned) {
        const int shift = 64 - 8 * static_cast<int>(t.bytes);
        const int64_t v = static_cast<int64_t>(bits << shift) >> shift;
        e.whole = static_cast<long double>(v);
        std::snprintf(text, sizeof(text), "%" PRId64, v);
    } else {
        e.whole = static_cast<long double>(bits);
        std::snprintf(text, sizeof(text), "%" PRIu64, bits);
    }
    e.text = text;
    return e;
}

// Whether got lies within the tolerance of want, by the rules of qel compare (NaN equals NaN).
bool Within(const Element& got, const Element& want, const OutputType& t)
{
    if (!got.isFloat) {
        const long double diff = got.whole > want.whole ? got.whole - want.whole : want.whole - got.whole;
        return diff <= static_cast<long double>(t.atol) + static_cast<long double>(t.rtol) * std::fabs(want.whole);
    }
    if (std::isnan(got.real) || std::isnan(want.real)) {
        return std::isnan(got.real) && std::isnan(want.real);
    }
    if (std::isinf(got.real) || std::isinf(want.real)) {
        return got.real == want.real;
    }
    if (t.hasUlp) {
        const uint64_t apart = got.ordinal > want.ordinal ? got.ordinal - want.ordinal : want.ordinal - got.ordinal;
        if (apart <= t.ulp) {
            return true;
        }
        return t.rtol > 0 && std::fabs(got.real - want.real) <= t.rtol * std::fabs(want.real);
    }
    return std::fabs(got.real - want.real) <= t.atol + t.rtol * std::fabs(want.real);
}

std::string Tolerance(const OutputType& t)
{
    char text[96];
    if (t.hasUlp) {
        std::snprintf(text, sizeof(text), "ulp %" PRIu64 "%s", t.ulp, t.rtol > 0 ? " or rtol" : "");
    } else {
        std::snprintf(text, sizeof(text), "rtol %g, atol %g", t.rtol, t.atol);
    }
    std::string out = text;
    if (t.hasUlp && t.rtol > 0) {
        std::snprintf(text, sizeof(text), " %g", t.rtol);
        out += text;
    }
    return out;
}

}  // namespace

int32_t RunLaunchInBothOrders(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                              std::string* why)
{
    std::vector<Saved> before;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        before = Save(DeviceMemory());
    }
    Schedule ascending = schedule;
    ascending.kind = Schedule::kSerial;
    int32_t status = RunLaunch(launch, timeoutSeconds, ascending, checkPrint, why);
    if (status != 0) {
        return status;
    }
    std::vector<Saved> first;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        first = Save(DeviceMemory());
        Restore(before);
    }
    before.clear();
    // The second run goes in descending order, or in the shuffled one when the schedule asks for
    // it: its seed is then said with every difference, so that the run can be had again.
    Schedule second = schedule;
    const bool shuffled = schedule.kind == Schedule::kShuffle;
    if (!shuffled) {
        second.kind = Schedule::kReverse;
    }
    const std::string other = shuffled ? "shuffled" : "descending";
    const std::string otherRun =
        shuffled ? "in the order of QEL_SIM_SCHEDULE=" + ScheduleName(schedule) : std::string("in descending order");
    // The print check has spoken after the first run; the second would repeat it.
    status = RunLaunch(launch, timeoutSeconds, second, false, why);
    if (status != 0) {
        *why += " (in the " + other + " run of QEL_SIM_CHECK=order" +
                (shuffled ? ", QEL_SIM_SCHEDULE=" + ScheduleName(schedule) : std::string()) +
                "; the ascending run passed)";
        return status;
    }
    // The descending run's memory is compared where it is, without a third copy.
    std::lock_guard<std::mutex> lock(StateLock());
    Memory& memory = DeviceMemory();
    std::string prefix = "kernel " + Printable(launch.name.c_str()) + ": ";
    // Once a launch layer has said what the buffers are, only the outputs' declared bytes are results:
    // inputs and workspaces (the print workspace, scratch, timings, tickets) may differ with block
    // order in correct kernels, so a difference there is said, not failed.
    bool described = false;
    for (const Allocation* a : memory.DeviceAllocations()) {
        described = described || a->described;
    }
    for (size_t k = 0; k < first.size(); ++k) {
        const Allocation* found = memory.Find(first[k].base);
        const bool result = !described || (found != nullptr && found->described && found->role == 1);
        size_t bytes = first[k].bytes.size();
        if (found != nullptr && found->described && found->role == 1) {
            bytes = std::min<size_t>(bytes, static_cast<size_t>(found->declaredBytes));
        }
        const std::vector<uint8_t>& a = first[k].bytes;
        if (bytes == 0) {
            continue;
        }
        InitCheckOpen open(first[k].base, bytes);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(first[k].base);
        if (std::memcmp(a.data(), b, bytes) == 0) {
            continue;
        }
        size_t at = 0;
        while (a[at] == b[at]) {
            ++at;
        }
        std::string name = found != nullptr ? Memory::Title(*found) : memory.Name(first[k].base);
        // An output whose element type is known (QEL_SIM_OUTPUT_TYPES) is compared element by
        // element within its tolerance, and said in its elements.
        const OutputType* type = nullptr;
        for (const OutputType& t : launch.outputTypes) {
            if (found != nullptr && found->described && found->role == 1 && found->roleIndex == t.output) {
                type = &t;
            }
        }
        if (result && type != nullptr) {
            const size_t size = kPrintTypes[type->type].bytes;
            const size_t count = bytes / size;
            uint64_t beyond = 0;
            uint64_t differing = 0;
            size_t firstBeyond = count;
            size_t firstDiffering = count;
            for (size_t e = 0; e < count; ++e) {
                if (std::memcmp(a.data() + e * size, b + e * size, size) == 0) {
                    continue;
                }
                firstDiffering = differing++ == 0 ? e : firstDiffering;
                if (!Within(Load(b + e * size, type->type), Load(a.data() + e * size, type->type), *type)) {
                    firstBeyond = beyond++ == 0 ? e : firstBeyond;
                }
            }
            const size_t shown = beyond > 0 ? firstBeyond : firstDiffering;
            if (shown < count) {
                const std::string element =
                    name + " element " + std::to_string(shown) + " (ascending: " +
                    Load(a.data() + shown * size, type->type).text + ", " + other + ": " +
                    Load(b + shown * size, type->type).text + ")";
                const uint64_t more = (beyond > 0 ? beyond : differing) - 1;
                const std::string others = more > 0 ? " and " + std::to_string(more) + " more of its " +
                                                          std::to_string(count) + " " + kPrintTypes[type->type].name +
                                                          " elements"
                                                    : "";
                if (beyond == 0) {
                    NoteFinding(FindingKind::kWarning,
                                prefix + element + others + " differ" + (more > 0 ? "" : "s") +
                                    " with block order only within the tolerance of its expectation (" +
                                    Tolerance(*type) + ") (QEL_SIM_CHECK=order)");
                    continue;
                }
                Restore(first);
                *why = prefix + "results depend on block order: " + element + others + " differ" +
                       (more > 0 ? "" : "s") + " beyond " + Tolerance(*type) +
                       " between running blocks in ascending and " + otherRun +
                       "; is a SyncAll missing? (QEL_SIM_CHECK=order)";
                return QEL_SIM_ERROR_KERNEL_ORDER;
            }
            continue;
        }
        std::string where = name + " at +" + std::to_string(at) + " (ascending: 0x" + Hex(a[at]).substr(2) + ", " +
                            other + ": 0x" + Hex(b[at]).substr(2) + ")";
        if (!result) {
            NoteFinding(FindingKind::kWarning, prefix + where +
                                                   " differs with block order; it is not an output, so the launch "
                                                   "passes (QEL_SIM_CHECK=order)");
            continue;
        }
        if (OnlyFloatRounding(a.data(), b, bytes)) {
            NoteFinding(FindingKind::kWarning, prefix + "float results differ with block order only in rounding, first " +
                                                   where + " (QEL_SIM_CHECK=order)");
            continue;
        }
        Restore(first);
        *why = prefix + "results depend on block order: " + where + " differs between running blocks in ascending and " +
               otherRun + "; is a SyncAll missing? (QEL_SIM_CHECK=order)";
        return QEL_SIM_ERROR_KERNEL_ORDER;
    }
    Restore(first);
    return 0;
}

}  // namespace qel_sim
