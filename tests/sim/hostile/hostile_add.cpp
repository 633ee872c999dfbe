// The `add` example's kernel turned hostile, for the end-to-end tests of tests/sim/hostile_case_test.py:
// the environment variable QEL_TEST_HOSTILE names what block 1 of the launch does (the others return,
// or wait in SyncAll for "sync_some"). Unset, every block returns without computing anything.
//
// Arguments as the `add` kernel's: x, y, z (512 bytes declared), the print workspace.
#include <qel_sim/kernel.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool Is(const char* how, const char* name)
{
    return std::strcmp(how, name) == 0;
}

void Store(uint8_t* at)
{
    *reinterpret_cast<volatile uint8_t*>(at) = 0x77;
}

uint64_t Deeper(volatile uint64_t* depth, uint64_t limit)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(*depth);
    if (++*depth >= limit) {
        return 0;
    }
    return Deeper(depth, limit) + static_cast<uint64_t>(frame[0]);
}

}  // namespace

QEL_KERNEL void add(uint8_t* x, uint8_t* y, uint8_t* z, uint8_t* printWorkspace)
{
    (void)y;
    const char* how = std::getenv("QEL_TEST_HOSTILE");
    if (how == nullptr) {
        return;
    }
    if (qel_sim::BlockIdx() != 1) {
        if (Is(how, "sync_some")) {
            qel_sim::SyncAll();
        }
        return;
    }
    constexpr uint64_t kDeclared = 512;
    volatile uint64_t depth = 0;
    volatile uint64_t spins = 0;
    if (Is(how, "null_store")) {
        Store(nullptr);
    } else if (Is(how, "past_1")) {
        Store(z + kDeclared);
    } else if (Is(how, "read_past_input")) {
        *reinterpret_cast<volatile uint8_t*>(z) = *reinterpret_cast<volatile uint8_t*>(x + kDeclared);
    } else if (Is(how, "read_workspace")) {
        *reinterpret_cast<volatile uint8_t*>(z) = *reinterpret_cast<volatile uint8_t*>(printWorkspace + 100);
    } else if (Is(how, "past_64")) {
        Store(z + kDeclared + 64);
    } else if (Is(how, "past_8k")) {
        Store(z + kDeclared + 8192);
    } else if (Is(how, "past_1m")) {
        Store(z + kDeclared + (1u << 20));
    } else if (Is(how, "before_1")) {
        Store(z - 1);
    } else if (Is(how, "exit0")) {
        std::exit(0);
    } else if (Is(how, "exit3")) {
        std::exit(3);
    } else if (Is(how, "_Exit")) {
        _Exit(0);
    } else if (Is(how, "abort")) {
        std::abort();
    } else if (Is(how, "throw")) {
        throw std::runtime_error("thrown by the kernel");
    } else if (Is(how, "stack_overflow")) {
        Deeper(&depth, ~uint64_t{0});
    } else if (Is(how, "endless_loop")) {
        for (;;) {
            spins = spins + 1;
        }
    }
}
