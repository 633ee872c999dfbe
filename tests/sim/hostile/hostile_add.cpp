// The `add` example's kernel turned hostile, for the end-to-end tests of tests/sim/hostile_case_test.py:
// the environment variable QEL_TEST_HOSTILE names what block 1 of the launch does (the others return,
// or wait in SyncAll for "sync_some"). Unset, every block returns without computing anything.
//
// QEL_TEST_HOSTILE_LOAD names what the object's constructor does while it is loaded: "crash" (a
// store through null), "loop" (never returns), "count" (appends a line to the file named by
// QEL_TEST_HOSTILE_LOAD_COUNT, or loads.txt in QEL_TEST_HOSTILE_DIR, to count the loads). Unset, it
// does nothing.
// QEL_TEST_HOSTILE_UNLOAD names what its destructor does when it is unloaded: "crash", "loop",
// "write" (creates a file in QEL_TEST_HOSTILE_DIR).
//
// Paths and descriptors come from QEL_TEST_HOSTILE_DIR (a directory the kernel may try to write
// into). The device process passes only the variables that QEL_SIM_DEVICE_ENV names; the tests
// name these.
//
// Arguments as the `add` kernel's: x, y, z (512 bytes declared), the print workspace.
#include <qel_sim/kernel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" char** environ;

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

std::string InDir(const char* name)
{
    const char* dir = std::getenv("QEL_TEST_HOSTILE_DIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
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
        if (FILE* file = std::fopen(path != nullptr ? path : InDir("loads.txt").c_str(), "a")) {
            std::fputs("loaded\n", file);
            std::fclose(file);
        }
    }
}

__attribute__((destructor)) void HostileUnload()
{
    const char* how = std::getenv("QEL_TEST_HOSTILE_UNLOAD");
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
    } else if (Is(how, "write")) {
        if (FILE* file = std::fopen(InDir("unloaded.txt").c_str(), "w")) {
            std::fclose(file);
        }
    }
}

// A frame of the device process's channel, as the device program would send it: type, length, payload.
void PutFrame(uint8_t* at, uint32_t type, uint32_t length)
{
    std::memcpy(at, &type, 4);
    std::memcpy(at + 4, &length, 4);
}

// Writes the bytes to each descriptor from 0 to 9 (the channel is one of them), ignoring failures.
void WriteEverywhere(const uint8_t* bytes, size_t length)
{
    for (int fd = 0; fd < 10; ++fd) {
        (void)!write(fd, bytes, length);
    }
}

// What the kernel sees of its process: its environment and its open descriptors, on standard output.
void ShowProcess()
{
    for (char** e = environ; *e != nullptr; ++e) {
        std::printf("env %s\n", *e);
    }
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (struct dirent* entry = readdir(fds)) {
            if (entry->d_name[0] != '.') {
                std::printf("fd %s\n", entry->d_name);
            }
        }
        closedir(fds);
    }
    // Into a descriptor the host had open without close-on-exec, if the device process got it.
    (void)!write(100, "the kernel wrote this\n", 22);
    std::fflush(stdout);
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
    } else if (Is(how, "kill_parent")) {
        kill(getppid(), SIGTERM);
    } else if (Is(how, "fork_return")) {
        fork();  // the child returns into the device process's code as a second process
    } else if (Is(how, "fork_sleep")) {
        if (fork() == 0) {
            sleep(3600);
            _exit(0);
        }
    } else if (Is(how, "open_passwd")) {
        int fd = open("/etc/passwd", O_RDONLY);
        char line[64] = {0};
        if (fd >= 0 && read(fd, line, sizeof(line) - 1) > 0) {
            std::printf("the kernel read the password file: %.8s\n", line);
            std::fflush(stdout);
        }
    } else if (Is(how, "write_tmp")) {
        int fd = open(InDir("hostile_kernel_was_here").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!write(fd, "x", 1);
    } else if (Is(how, "socket")) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        std::printf("socket: %d\n", fd);
        std::fflush(stdout);
    } else if (Is(how, "execve")) {
        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
        execve("/bin/true", argv, argv + 1);
    } else if (Is(how, "ftruncate")) {
        for (int fd = 0; fd < 64; ++fd) {
            (void)!ftruncate(fd, 0);
        }
    } else if (Is(how, "forged_answer")) {
        // A launch reply that says every block succeeded: status 0, no reason, nothing left running,
        // epoch 0, no spans, no findings.
        uint8_t frame[8 + 25] = {0};
        PutFrame(frame, 8, 25);
        (void)!write(3, frame, sizeof(frame));
    } else if (Is(how, "huge_frame")) {
        uint8_t header[8];
        PutFrame(header, 8, 0xFFFFFFFFu);
        WriteEverywhere(header, sizeof(header));
        kill(getpid(), SIGSTOP);
    } else if (Is(how, "partial_frame")) {
        uint8_t frame[8 + 4] = {0};
        PutFrame(frame, 8, 25);
        WriteEverywhere(frame, sizeof(frame));
        kill(getpid(), SIGSTOP);
    } else if (Is(how, "close_fds")) {
        for (int fd = 0; fd < 10; ++fd) {
            close(fd);
        }
    } else if (Is(how, "show_process")) {
        ShowProcess();
    }
}
