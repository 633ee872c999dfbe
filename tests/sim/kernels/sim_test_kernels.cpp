// Kernels that the simulated device's tests launch; each shows one behaviour of the runtime.
// Only block 0 writes where every block would write the same thing.
// The hostile kernels assert() even in a release build.
#undef NDEBUG
#include <pthread.h>
#include <qel_sim/kernel.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

using qel_sim::BlockIdx;
using qel_sim::BlockNum;

// Parameter and value lists of 8, 64 slots: a00 ... a77.
#define QEL_P8(x) \
    uint64_t x##0, uint64_t x##1, uint64_t x##2, uint64_t x##3, uint64_t x##4, uint64_t x##5, uint64_t x##6, uint64_t x##7
#define QEL_V8(x) x##0, x##1, x##2, x##3, x##4, x##5, x##6, x##7
#define QEL_P64(x) \
    QEL_P8(x##0), QEL_P8(x##1), QEL_P8(x##2), QEL_P8(x##3), QEL_P8(x##4), QEL_P8(x##5), QEL_P8(x##6), QEL_P8(x##7)
#define QEL_V64(x) \
    QEL_V8(x##0), QEL_V8(x##1), QEL_V8(x##2), QEL_V8(x##3), QEL_V8(x##4), QEL_V8(x##5), QEL_V8(x##6), QEL_V8(x##7)

namespace {

// Slot 0 is the output buffer; every slot's value, slot 0's included, is written into it.
void Echo(const uint64_t* values, uint64_t n)
{
    if (BlockIdx() != 0) {
        return;
    }
    uint64_t* out = reinterpret_cast<uint64_t*>(values[0]);
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = values[i];
    }
}

}  // namespace

QEL_KERNEL void echo_slots_1(uint64_t a)
{
    uint64_t values[] = {a};
    Echo(values, 1);
}

QEL_KERNEL void echo_slots_9(QEL_P8(a), uint64_t b)
{
    uint64_t values[] = {QEL_V8(a), b};
    Echo(values, 9);
}

QEL_KERNEL void echo_slots_128(QEL_P64(a), QEL_P64(b))
{
    uint64_t values[] = {QEL_V64(a), QEL_V64(b)};
    Echo(values, 128);
}

// out[i] = BlockNum() << 32 | i, written by block i.
QEL_KERNEL void block_index(uint64_t* out)
{
    out[BlockIdx()] = static_cast<uint64_t>(BlockNum()) << 32 | BlockIdx();
}

// Round after round, every block raises its flag to the round number and waits at SyncAll; after
// it, every flag must show the round. The last block is slow to raise its flag, so a barrier that
// let blocks through early shows. mismatches[i] counts the rounds in which block i saw a low flag.
QEL_KERNEL void sync_rounds(uint64_t* flags, uint64_t* mismatches, uint64_t rounds)
{
    uint32_t self = BlockIdx();
    for (uint64_t round = 1; round <= rounds; ++round) {
        if (self + 1 == BlockNum()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        __atomic_store_n(&flags[self], round, __ATOMIC_RELEASE);
        qel_sim::SyncAll();
        for (uint32_t other = 0; other < BlockNum(); ++other) {
            if (__atomic_load_n(&flags[other], __ATOMIC_ACQUIRE) < round) {
                ++mismatches[self];
                break;
            }
        }
        qel_sim::SyncAll();
    }
}

// Block 0 writes one byte at base + offset: past a buffer's end, or anywhere.
QEL_KERNEL void poke(uint8_t* base, uint64_t offset)
{
    if (BlockIdx() == 0) {
        *reinterpret_cast<volatile uint8_t*>(base + offset) = 0x77;
    }
}

// Block `which` stores a byte at base + offset; the others return.
QEL_KERNEL void poke_from(uint8_t* base, uint64_t offset, uint64_t which)
{
    if (BlockIdx() == which) {
        base[offset] = 0x55;  // [poke_from]
    }
}

// poke_from through a pointer to const, which its signature declares: under bounds the write fails.
QEL_KERNEL void poke_const(const uint8_t* base, uint64_t offset, uint64_t which)
{
    if (BlockIdx() == which) {
        const_cast<uint8_t*>(base)[offset] = 0x55;  // [poke_const]
    }
}
QEL_KERNEL_PARAMS(poke_const);

// Every block stores through the address in its slot (null, for the null-dereference test).
QEL_KERNEL void store_to(uint64_t address)
{
    *reinterpret_cast<volatile uint32_t*>(address) = 1;
}

// Block `which` traps; the others wait for it at SyncAll.
QEL_KERNEL void trap_one(uint64_t which)
{
    if (BlockIdx() == which) {
        qel_sim::Trap("block asked to trap");
    }
    qel_sim::SyncAll();
}

// Block 1 raises flags[1]; block 0 writes out[0] = 7 only when block 1 has run before it: in
// descending order, not in ascending order.
QEL_KERNEL void late_write(uint64_t* flags, uint64_t* out)
{
    if (BlockIdx() == 1) {
        __atomic_store_n(&flags[1], 1, __ATOMIC_RELEASE);
    } else if (BlockIdx() == 0 && __atomic_load_n(&flags[1], __ATOMIC_ACQUIRE) != 0) {
        out[0] = 7;
    }
}

// Both blocks write out[0] = 1; block 0 also writes out[last] = 7 when block 1 has run before it: a
// page of out that only the descending run writes, in a buffer the ascending run wrote too.
QEL_KERNEL void late_page(uint64_t* flags, uint8_t* out, uint64_t last)
{
    out[0] = 1;
    if (BlockIdx() == 1) {
        __atomic_store_n(&flags[1], 1, __ATOMIC_RELEASE);
    } else if (__atomic_load_n(&flags[1], __ATOMIC_ACQUIRE) != 0) {
        out[last] = 7;
    }
}

// Every block writes out[i] = i + 1; block `which` then traps.
QEL_KERNEL void write_then_trap(uint64_t* out, uint64_t which)
{
    out[BlockIdx()] = BlockIdx() + 1;
    if (BlockIdx() == which) {
        qel_sim::Trap("block asked to trap");
    }
}

// Block `which` returns at once; the others wait for it at SyncAll, which can never complete.
QEL_KERNEL void skip_sync(uint64_t which)
{
    if (BlockIdx() == which) {
        return;
    }
    qel_sim::SyncAll();  // [skip_sync]
}

// Counts its calls in a global of this load: two registrations of the same object count apart.
namespace {
uint64_t g_calls = 0;
}
QEL_KERNEL void count_calls(uint64_t* out)
{
    if (BlockIdx() == 0) {
        *out = ++g_calls;
    }
}

// Every block prints `records` records into its region of the workspace.
QEL_KERNEL void print_records(uint8_t* workspace, uint64_t workspaceBytes, uint64_t slotBytes, uint64_t records)
{
    qel_sim::PrintInit(workspace, static_cast<uint32_t>(workspaceBytes), static_cast<uint32_t>(slotBytes));
    for (uint64_t k = 0; k < records; ++k) {
        qel_sim::Printf("block %d record %d\n", static_cast<int32_t>(BlockIdx()), static_cast<int32_t>(k));
    }
}

// Prints format `which` of the list below twice; the parentheses skip the SDK's compile-time check,
// as a format that is no literal would.
QEL_KERNEL void print_formats(uint8_t* workspace, uint64_t which)
{
    qel_sim::PrintInit(workspace, 4096, 512);
    for (int k = 0; k < 2; ++k) {
        switch (which) {
            case 0: (qel_sim::Printf)("%u of them\n", 3u); break;                      // [print:u]
            case 1: (qel_sim::Printf)("x=%d\n", 1.5f); break;                          // [print:float]
            case 2: (qel_sim::Printf)("%d %d %d\n", 1, 2, 3, 4); break;                // [print:count]
            case 3: (qel_sim::Printf)("n=%ld\n", int64_t{5}); break;                  // [print:l]
            case 4: (qel_sim::Printf)("50%", 1); break;                                // [print:end]
            case 5: (qel_sim::Printf)("a=%d h=%x\n", 1, qel_sim::Half{0x3C00}); break; // [print:half]
            default: (qel_sim::Printf)("%d%% of %5.2f, %#x %s %c %o\n", 1, 2.0f, 3, 4, 65, 8); break;
        }
    }
}

// A data symbol, which rtFunctionRegister must not take for a function.
QEL_KERNEL const uint64_t not_a_function = 7;

// Block `which` ends itself the way `how` says; the other blocks return.
enum EndHow : uint64_t {
    kExit0, kExit3, kUnderscoreExit, kCapitalExit, kQuickExit, kAbort, kThrow, kAssert, kThreadExit, kExitSyscall,
    kTerminate
};
QEL_KERNEL void end_block(uint64_t how, uint64_t which)
{
    if (BlockIdx() != which) {
        return;
    }
    switch (how) {
        case kExit0: std::exit(0);
        case kExit3: std::exit(3);
        case kUnderscoreExit: _exit(0);
        case kCapitalExit: _Exit(5);
        case kQuickExit: std::quick_exit(0);
        case kAbort: std::abort();
        case kThrow: throw std::runtime_error("thrown by the kernel");
        case kAssert: assert(how == 0 && "the kernel's own check");
        case kThreadExit: pthread_exit(nullptr);
        case kExitSyscall: syscall(SYS_exit_group, 9); return;  // ends the whole process at once
        case kTerminate: std::terminate();
        default: return;
    }
}

namespace {
// Recurses with a frame the compiler cannot drop until the stack runs out (the limit, which no
// stack reaches, keeps the compiler from calling the recursion endless).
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

// Block `which` overflows its stack.
QEL_KERNEL void overflow_stack(uint64_t which)
{
    volatile uint64_t depth = 0;
    if (BlockIdx() == which) {
        Deeper(&depth, ~uint64_t{0});
    }
}

// The blocks whose bit is set in `mask` loop forever; the others return.
QEL_KERNEL void spin_forever(uint64_t mask)
{
    if (((mask >> BlockIdx()) & 1) == 0) {
        return;
    }
    volatile uint64_t spins = 0;
    for (;;) {
        spins = spins + 1;
    }
}

// Block `which` waits forever in a system call (a read of a pipe that nobody writes); the others
// return.
QEL_KERNEL void wait_in_read(uint64_t which)
{
    if (BlockIdx() != which) {
        return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    char c = 0;
    for (;;) {
        (void)!read(fds[0], &c, 1);
    }
}

// Block `which` makes a system call that a kernel on the device cannot make (it asks for its user).
QEL_KERNEL void refused_call(uint64_t which)
{
    if (BlockIdx() == which) {
        (void)syscall(SYS_getuid);
    }
}

// Block `which` makes a refused system call and then spins in its own code: it must be stopped
// there, without a time limit. The others wait for it in SyncAll.
QEL_KERNEL void refuse_then_spin(uint64_t which)
{
    if (BlockIdx() == which) {
        (void)syscall(SYS_getuid);
        volatile uint64_t spins = 0;
        for (;;) {
            spins = spins + 1;
        }
    }
    qel_sim::SyncAll();
}

// Block 0 starts a thread that does what a kernel may: allocates 1 MiB and frees it, reads the
// clock, sleeps, prints; then, with `refuse` set, makes a call it may not. out[0] gets the sum of
// what it allocated (1 MiB of ones).
QEL_KERNEL void thread_calls(uint64_t* out, uint64_t refuse)
{
    if (BlockIdx() != 0) {
        return;
    }
    std::thread worker([out, refuse] {
        uint8_t* big = static_cast<uint8_t*>(std::malloc(1u << 20));
        uint64_t sum = 0;
        if (big != nullptr) {
            std::memset(big, 1, 1u << 20);
            for (size_t i = 0; i < (1u << 20); ++i) {
                sum += big[i];
            }
            std::free(big);
        }
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sum += std::chrono::steady_clock::now() > start ? 0 : 1;
        std::fputs("", stdout);
        if (refuse != 0) {
            (void)syscall(SYS_getuid);
        }
        out[0] = sum;
    });
    worker.join();
}

// A kernel that declares its two parameters: out[0] = add + 1.
QEL_KERNEL void declared_two(uint64_t* out, uint64_t add)
{
    if (BlockIdx() == 0) {
        out[0] = add + 1;
    }
}
QEL_KERNEL_PARAMS(declared_two);

// A typed signature: what the launch checks the described buffers against. out[i] = in[i] * k.
QEL_KERNEL void typed_scale(const float* in, float* out, qel_sim::Workspace scratch, uint64_t n,
                            qel_sim::Scalars<float> k)
{
    (void)scratch;
    for (uint64_t i = qel_sim::BlockIdx(); i < n; i += qel_sim::BlockNum()) {
        out[i] = in[i] * k.Get<0>();
    }
}
QEL_KERNEL_PARAMS(typed_scale);

// Every block writes its index into all n elements: the last block to run decides them.
QEL_KERNEL void typed_last_writer(float* out, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(BlockIdx());
    }
}
QEL_KERNEL_PARAMS(typed_last_writer);

// The same in bytes, which say nothing of what the elements are.
QEL_KERNEL void bytes_last_writer(uint8_t* out, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(BlockIdx());
    }
}
QEL_KERNEL_PARAMS(bytes_last_writer);

// Block 0 adds 1 into one float, every other block 2^-24: added after the 1 each rounds away (1 in
// ascending order), added first they sum to 2^-23 that the 1 keeps (1.00000012 in descending order
// of three blocks).
QEL_KERNEL void typed_rounding_sum(float* sum)
{
    const float add = BlockIdx() == 0 ? 1.0f : 5.9604645e-8f;
    uint32_t* bits = reinterpret_cast<uint32_t*>(sum);
    uint32_t seen = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        float now;
        std::memcpy(&now, &seen, 4);
        float next = now + add;
        uint32_t nextBits;
        std::memcpy(&nextBits, &next, 4);
        if (__atomic_compare_exchange_n(bits, &seen, nextBits, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            return;
        }
    }
}
QEL_KERNEL_PARAMS(typed_rounding_sum);

// log[0] counts entries; each block appends its index at log[1 + n], once before and, when
// `sync` is set, once more after a SyncAll.
QEL_KERNEL void log_order(uint64_t* log, uint64_t sync)
{
    log[1 + __atomic_fetch_add(&log[0], 1, __ATOMIC_ACQ_REL)] = BlockIdx();
    if (sync != 0) {
        qel_sim::SyncAll();
        log[1 + __atomic_fetch_add(&log[0], 1, __ATOMIC_ACQ_REL)] = BlockIdx();
    }
}

// Block 0 waits until block 1 has raised flags[0]: fine when blocks run side by side, endless when
// block 0 runs alone first.
QEL_KERNEL void wait_for_block_1(uint64_t* flags)
{
    if (BlockIdx() == 1) {
        __atomic_store_n(&flags[0], 1, __ATOMIC_RELEASE);
    } else if (BlockIdx() == 0) {
        while (__atomic_load_n(&flags[0], __ATOMIC_ACQUIRE) == 0) {
        }
    }
}

// Every block loads from the address in its slot and stores what it read into out[0].
QEL_KERNEL void load_from(uint64_t address, uint64_t* out)
{
    uint32_t value = *reinterpret_cast<volatile uint32_t*>(address);
    if (BlockIdx() == 0) {
        out[0] = value;
    }
}

#if defined(__aarch64__)
// As load_from with an SVE load of a whole vector register, which the runtime does not decode: where
// a fault's frame does not say read or write (qemu-user), this access cannot be told apart. Launched
// only where the processor has SVE.
QEL_KERNEL void sve_load_from(uint64_t address, uint64_t* out)
{
    uint32_t value = 0;
    asm volatile(
        ".arch_extension sve\n\t"
        "ldr z0, [%1]\n\t"
        "fmov %w0, s0"
        : "=r"(value)
        : "r"(address)
        : "v0", "memory");
    if (BlockIdx() == 0) {
        out[0] = value;
    }
}
#endif

// Every block writes data[i] = i + 1; block 0 then sums data into result[0], after a SyncAll only
// when `sync` is set (without it the sum depends on which blocks ran before block 0).
QEL_KERNEL void reduce(uint64_t* data, uint64_t* result, uint64_t sync)
{
    data[BlockIdx()] = BlockIdx() + 1;
    if (sync != 0) {
        qel_sim::SyncAll();
    }
    if (BlockIdx() == 0) {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < BlockNum(); ++i) {
            sum += __atomic_load_n(&data[i], __ATOMIC_ACQUIRE);
        }
        result[0] = sum;
    }
}

// Every block adds 1 / (i + 3) into one float with a compare-exchange loop: the sum's rounding
// depends on the order of the additions.
QEL_KERNEL void float_sum(uint32_t* bits)
{
    float add = 1.0f / static_cast<float>(BlockIdx() + 3);
    uint32_t seen = __atomic_load_n(bits, __ATOMIC_RELAXED);
    for (;;) {
        float now;
        std::memcpy(&now, &seen, 4);
        float next = now + add;
        uint32_t nextBits;
        std::memcpy(&nextBits, &next, 4);
        if (__atomic_compare_exchange_n(bits, &seen, nextBits, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            return;
        }
    }
}
