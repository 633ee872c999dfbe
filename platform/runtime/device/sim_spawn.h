// Starting the runtime's helper programs: the device process, the load probe (sim_spawn.cpp).
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_SPAWN_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_SPAWN_H_

#include <spawn.h>

#include <string>
#include <vector>

namespace qel_sim {

// The helper program `name` next to this library; "" when it is not there.
std::string HelperProgram(const char* name);
// Starts program with args (through the emulator in a cross build), the file actions given and then
// every descriptor from firstClosed on closed, the signal mask and dispositions reset, and the
// environment cut to HelperEnvironment(). Returns posix_spawn's result.
int SpawnHelper(const std::string& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions, int firstClosed, pid_t* pid);

// The variables of `environ` a helper gets: the locale, the time zone, the library search path and
// preloads, the C library's tunables, the sanitizers' options, what starts a program under the
// emulator, and the names that QEL_SIM_DEVICE_ENV lists (comma-separated), read now. Not the
// simulator's own switches, whatever QEL_SIM_DEVICE_ENV says.
std::vector<std::string> HelperEnvironment(char** env);

// Opens /dev/null on every one of the descriptors 0 to 2 that is closed, so that no descriptor of
// the runtime becomes a standard stream (a kernel's output would land in it). The runtime does it
// when it is loaded, before it opens anything.
void OpenClosedStandardStreams();
// fd, or a close-on-exec copy of it at 3 or above when it is a standard stream's number (the host
// closed one after the runtime was loaded); -1 stays -1.
int AboveStandardStreams(int fd);

// A memory file that a helper process gets (device memory, a kernel object): close-on-exec, at 3 or
// above, sealable. -1 with errno set when the system refuses one.
int NewMemoryFile(const char* name);
// Seals the file's size: a kernel that truncates the file would make every mapping of the pages past
// the new end fault (SIGBUS), in the host too. False when the system refuses.
bool SealSize(int fd);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_SPAWN_H_
