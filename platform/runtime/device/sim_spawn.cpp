// Starting the runtime's own helper programs, the device process and the load probe: they sit next
// to this library, run through the emulator in a cross build (the runtime itself runs under it there,
// and binfmt is not assumed), and are started with posix_spawn, never fork, since the host may have
// threads. A helper runs kernel code, so it gets only what it needs: its own descriptors (every
// other one of the host is closed, close-on-exec or not) and an environment cut to a list (a
// kernel must not read the host's secrets). The simulator's switches stay with the host: a helper
// must not open the trace or the profile, and gets what it needs to know in its messages.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "device/sim_spawn.h"

extern char** environ;

namespace qel_sim {

std::string HelperProgram(const char* name)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&HelperProgram), &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + name;
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

namespace {

// Whole names, and prefixes ending in '_' or '*'.
const char* const kPassed[] = {
    "LANG", "LANGUAGE", "LC_*", "TZ", "TZDIR",          // locale and time zone
    "PATH", "LD_LIBRARY_PATH", "LD_PRELOAD",            // a sanitizer finds its symbolizer on PATH
    "GLIBC_TUNABLES", "MALLOC_*",                       // the C library's allocator settings
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
    "QEMU_LD_PREFIX", "QEMU_SET_ENV", "QEMU_UNSET_ENV", "QEMU_CPU",  // a program started under qemu-user
};

bool Listed(const std::string& name)
{
    for (const char* entry : kPassed) {
        size_t n = std::strlen(entry);
        if (entry[n - 1] == '*' ? name.compare(0, n - 1, entry, n - 1) == 0 : name == entry) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> HelperEnvironment(char** env)
{
    std::vector<std::string> extra;
    if (const char* names = std::getenv("QEL_SIM_DEVICE_ENV")) {
        std::string list = names;
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(',', at);
            end = end == std::string::npos ? list.size() : end;
            if (end > at) {
                extra.push_back(list.substr(at, end - at));
            }
            at = end + 1;
        }
    }
    std::vector<std::string> out;
    for (char** e = env; e != nullptr && *e != nullptr; ++e) {
        const char* equals = std::strchr(*e, '=');
        if (equals == nullptr) {
            continue;
        }
        std::string name(*e, static_cast<size_t>(equals - *e));
        if (name.compare(0, 8, "QEL_SIM_") == 0) {
            continue;
        }
        bool named = Listed(name);
        for (const std::string& wanted : extra) {
            named = named || wanted == name;
        }
        if (named) {
            out.push_back(*e);
        }
    }
    return out;
}

void OpenClosedStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

namespace {

__attribute__((constructor)) void StandardStreamsAtLoad()
{
    OpenClosedStandardStreams();
}

}  // namespace

int AboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

int NewMemoryFile(const char* name)
{
    return AboveStandardStreams(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

bool SealSize(int fd)
{
    return fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

int SpawnHelper(const std::string& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions, int firstClosed, pid_t* pid)
{
    std::vector<std::string> command;
#ifdef QEL_SIM_EMULATOR
    std::string emulator = QEL_SIM_EMULATOR;
    size_t at = 0;
    while (at <= emulator.size()) {
        size_t end = emulator.find('|', at);
        if (end == std::string::npos) {
            end = emulator.size();
        }
        if (end > at) {
            command.push_back(emulator.substr(at, end - at));
        }
        at = end + 1;
    }
    if (!command.empty() && access(command[0].c_str(), X_OK) != 0) {
        command.clear();  // not there: a native machine of the target runs the program itself
    }
#endif
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& part : command) {
        argv.push_back(&part[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = HelperEnvironment(environ);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);
    // After the caller's actions, which put the helper's own descriptors in place below firstClosed.
    posix_spawn_file_actions_addclosefrom_np(actions, firstClosed);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int spawned = posix_spawn(pid, argv[0], actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return spawned;
}

}  // namespace qel_sim
