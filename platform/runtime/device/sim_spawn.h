// Starting the runtime's helper programs: the device process, the load probe (sim_spawn.cpp).
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_SPAWN_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_SPAWN_H_

#include <spawn.h>

#include <string>
#include <vector>

namespace qel_sim {

// The helper program `name` next to this library; "" when it is not there.
std::string HelperProgram(const char* name);
// Starts program with args (through the emulator in a cross build), the file actions given, the
// signal mask and dispositions reset, and the environment without the simulator's own switches.
// Returns posix_spawn's result.
int SpawnHelper(const std::string& program, const std::vector<std::string>& args,
                posix_spawn_file_actions_t* actions, pid_t* pid);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_SPAWN_H_
