// The `add` example's kernel turned hostile, for the end-to-end tests of tests/sim/hostile_case_test.py:
// the environment variable QEL_TEST_HOSTILE names what block 1 of the launch does (the others return,
// or wait in SyncAll for "sync_some"). Unset, every block returns without computing anything.
//
// QEL_TEST_HOSTILE_LOAD names what the object's constructor does while it is loaded: "crash" (a
// store through null), "loop" (never returns), "count" (appends a line to the file named by
// QEL_TEST_HOSTILE_LOAD_COUNT, to count the loads). Unset, it does nothing.
//
// Arguments as the `add` kernel's: x, y, z (512 bytes declared), the print workspace.
#include <qel_sim/kernel.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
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

// Built with -fstack-protector-strong: the canary check calls __stack_chk_fail on return. Not
// instrumented by the sanitizers, which would report the store itself first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void SmashStack(const uint8_t* from, volatile size_t length)
{
    char local[16];
    for (size_t i = 0; i < length; ++i) {
        reinterpret_cast<volatile char*>(local)[i] = static_cast<char>(from[i & 15]);
    }
}

// What _FORTIFY_SOURCE emits for a copy into an object of known size.
__attribute__((noinline, no_sanitize("address", "undefined"))) void OverflowCheckedCopy(const uint8_t* from, volatile size_t length)
{
    char local[16];
    __builtin___memcpy_chk(local, from, length, __builtin_object_size(local, 0));
    *reinterpret_cast<volatile char*>(local) = local[1];
}

__attribute__((constructor)) void HostileLoad()
{
    const char* how = std::getenv("QEL_TEST_HOSTILE_LOAD");
    if (how == nullptr) {
        return;
    }
    volatile uint64_t spins = 0;
    if (Is(how, "crash")) {
        Store(nullptr);
    } else if (Is(how, "loop")) {
        for (;;) {
            spins = spins + 1;
        }
    } else if (Is(how, "count")) {
        const char* path = std::getenv("QEL_TEST_HOSTILE_LOAD_COUNT");
        if (FILE* file = path != nullptr ? std::fopen(path, "a") : nullptr) {
            std::fputs("loaded\n", file);
            std::fclose(file);
        }
    }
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
    } else if (Is(how, "before_8k")) {
        Store(z - 8192);
    } else if (Is(how, "before_1m")) {
        Store(z - (1u << 20));
    } else if (Is(how, "exit0")) {
        std::exit(0);
    } else if (Is(how, "exit3")) {
        std::exit(3);
    } else if (Is(how, "_Exit")) {
        _Exit(0);
    } else if (Is(how, "abort")) {
        std::abort();
    } else if (Is(how, "call_device")) {
        reinterpret_cast<void (*)()>(x)();
    } else if (Is(how, "stack_smash")) {
        SmashStack(x, 64);
    } else if (Is(how, "fortify")) {
        OverflowCheckedCopy(x, 64);
    } else if (Is(how, "throw")) {
        throw std::runtime_error("thrown by the kernel");
    } else if (Is(how, "stack_overflow")) {
        Deeper(&depth, ~uint64_t{0});
    } else if (Is(how, "endless_loop")) {
        for (;;) {
            spins = spins + 1;
        }
    } else if (Is(how, "exit_syscall")) {
        // Past every stand-in: the process ends at once, whichever block asked.
        syscall(SYS_exit_group, 7);
    } else if (Is(how, "terminate")) {
        std::terminate();  // libstdc++'s own abort, not the kernel's call
    } else if (Is(how, "sleep_forever")) {
        for (;;) {
            usleep(1000);  // in the C library nearly all the time, where a stop signal cannot end it
        }
    }
}
