// The device process: where kernel objects are loaded and launches run, so that a kernel that
// crashes, ends its process, writes wildly or never returns cannot take the host with it.
//   sim_channel       frames of sim_wire.h over the socket between the two, with descriptors
//   sim_device        the host's side: starting the process, asking it, noticing its end
//   sim_device_serve  the device process's side (qelSimDeviceServe, run by qel_sim_device)
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_DEVICE_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "checks/sim_sanitizer.h"
#include "device/sim_wire.h"

namespace qel_sim {

// ---- sim_channel ------------------------------------------------------------------------------

// Sends one whole frame, the descriptors (at most 3) with its first bytes. False when the other end
// is gone (never SIGPIPE).
bool SendFrame(int sock, const std::string& frame, const std::vector<int>& fds);

enum class Received { kFrame, kIdle, kClosed, kWrong, kLate };
// Reads into `reader` what arrives of its frame, never past the frame's end: kFrame once it is
// whole; kIdle when no more came within waitMs (-1: wait as long as it takes); kClosed at the end of
// the stream; kWrong and kLate as the reader judges it (its Why() says what was wrong). Descriptors
// that came with the bytes are added to *fds (close-on-exec); the caller closes them.
Received Receive(int sock, wire::FrameReader* reader, int waitMs, std::vector<int>* fds);

// The descriptors the device process finds the socket and the arena's memory file on.
constexpr int kDeviceSocketFd = 3;
constexpr int kDeviceArenaFd = 4;
// The last words (checks/sim_sanitizer.h): a memory file the device process leaves a sanitizer's
// report in before the sanitizer ends it. And /dev/null, where the sanitizer's own printing goes
// (the host prints the report from the last words when asked).
constexpr int kDeviceLastWordsFd = 5;
constexpr int kDeviceReportFd = 6;

// ---- sim_device (the host) --------------------------------------------------------------------

// At rtSetDevice: starts the device process, when launches are to run there and it is not running,
// without waiting for it to be ready. Caller holds the state lock.
void DeviceProcessPrepare();

// True when a registration now is to load into the device process: isolation is on and the process
// answered. When it cannot be started, says why once and gives false. Caller holds the state lock.
bool DeviceProcessReady();

// Loads the object in the memory file fd (its first length bytes) as registration `binary`. The
// runtime keeps fd for loading it again into a device process started after this one ended. Returns
// 0 or a status with *why set (the device process ended, the constructor ran past timeoutSeconds, a
// cancel came). Caller holds the state lock.
// With sandbox set (QEL_SIM_SANDBOX) its constructors run under the system-call filter, there and
// whenever it is loaded again into a new device process.
// sanitizer: the sanitizer runtime the object needs (checks/sim_sanitizer.h). The device process
// is then that sanitizer's device program, started now (the running one ends, its registrations
// are loaded again) when it was another; a registration of another sanitizer still live refuses it.
int32_t DeviceLoad(uint64_t binary, int fd, uint64_t length, uint64_t timeoutSeconds, bool sandbox,
                   Sanitizer sanitizer, std::string* why);
// Unloads it there and waits for that, at most timeoutSeconds (0: no limit), its destructors under
// the filter with sandbox set; the memory file is closed. What went wrong (a destructor that
// crashed, ran past the limit or made a refused system call) is said on standard error, naming the
// kernel; the device process is replaced when it ended. Caller holds the state lock.
void DeviceUnload(uint64_t binary, bool sandbox, uint64_t timeoutSeconds);
// Finds the device function there, with what the object declares for it: its parameter count and
// the bytes of its signature ("" when none). Caller holds the state lock.
int32_t DeviceFind(uint64_t binary, const std::string& function, bool* declaresParams, uint32_t* params,
                   std::string* signature, std::string* why);
// Runs one launch there and waits for it (cancel and time limit included); request.sandbox asks
// for the system-call filter. Called without the state lock; the request's memory table is a
// snapshot taken under it.
int32_t DeviceLaunch(wire::LaunchRequest& request, std::string* why);

}  // namespace qel_sim

extern "C" {
// The device process's main loop: argv[1] is the arena's address in hexadecimal; the socket, the
// arena's memory file, the last words and the report sink are on kDeviceSocketFd, kDeviceArenaFd,
// kDeviceLastWordsFd and kDeviceReportFd. Returns the process's exit status.
int qelSimDeviceServe(int argc, char** argv);
}

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_DEVICE_H_
