// Starting the runtime's own helper programs, the device process and the load probe: they sit next
// to this library, run through the emulator in a cross build (the runtime itself runs under it there,
// and binfmt is not assumed), and are started with posix_spawn, never fork, since the host may have
// threads. The simulator's switches stay with the host: a helper must not open the trace or the
// profile, and gets what it needs to know in its messages.
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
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

int SpawnHelper(const std::string& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions, pid_t* pid)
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
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "QEL_SIM_", 8) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);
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
