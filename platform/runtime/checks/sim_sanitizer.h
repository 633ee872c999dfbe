// Kernels built with a sanitizer of the compiler (sim_sanitizer.cpp): which one an object needs, the
// device program that carries its runtime, and, in that program, AddressSanitizer's view of device
// memory and its report, reduced to the device's one-line reason.
//
// A sanitizer's report ends its process and cannot be jumped out of. So the device process writes
// its reason (and the whole report) into a small memory file that the host gave it at its start
// ("last words"); the host reads it when it sees the process end, and the launch fails with that
// reason instead of the bare end of the process.
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_SANITIZER_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_SANITIZER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

// Ordered: a device program of one sanitizer also runs objects that need none.
enum class Sanitizer : uint8_t { kNone = 0, kAddress = 1, kThread = 2 };

// "AddressSanitizer", "ThreadSanitizer"; "" for none.
const char* SanitizerName(Sanitizer s);
// The device program that runs kernels of s: qel_sim_device for none; in a runtime built with
// QEL_SANITIZE (whose device program carries AddressSanitizer already) that one for address too.
const char* SanitizerProgram(Sanitizer s);

// The undefined symbols by which an object shows that it needs a sanitizer's runtime: what the
// compiler's instrumentation calls at load, in GCC's objects and clang's alike (__asan_init,
// __tsan_init). Only a relocation that binds one of them counts (the registration asks the object
// check for those, sim_elf_check.h).
const std::vector<std::string>& SanitizerImportNames();
// The sanitizer an import of that name belongs to; kNone for another name.
Sanitizer SanitizerOfImport(const std::string& name);
// True when this process carries s's runtime (a host built with it, a device program of it).
bool ProcessCarries(Sanitizer s);

// ---- in a device process that carries AddressSanitizer -----------------------------------------

// At the start, before any filter: maps the last words at descriptor fd (when open), sends the
// sanitizer's own printing to reportFd (the host prints it from the last words when asked) and
// installs the report callback. Nothing when the process does not carry AddressSanitizer, or the
// runtime is built with QEL_SANITIZE (whose tests read the sanitizers' reports as they come).
void PrepareSanitizedDevice(int fd, int reportFd);
// Around a launch's blocks: the bytes of each device allocation's pages outside its declared bytes
// (the slack before it under bounds, an output's padding, the guard after it) are poisoned while its
// kernel runs, so that an instrumented kernel's access there is reported at once, at its line. The
// runtime's own checks, fills and copies, which read that slack through the sanitizer's interceptors,
// run after UnpoisonDeviceSlack. Caller holds no lock; no-ops where PrepareSanitizedDevice did nothing.
void PoisonDeviceSlack();
void UnpoisonDeviceSlack();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_SANITIZER_H_
