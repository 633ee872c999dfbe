// The messages between the runtime in the host and its device process (sim_device.cpp,
// sim_device_serve.cpp). Each message is a frame: its type and the length of its payload, both 32-bit
// little-endian, then the payload. Encoding and decoding are plain functions over bytes, so the
// decoder, which reads what another process wrote, can be fuzzed on its own: it refuses anything
// that runs past the payload, leaves bytes over, or holds a count above the limits below.
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_WIRE_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_WIRE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "api/sim_profile.h"
#include "launch/sim_schedule.h"
#include "memory/sim_memory.h"

namespace qel_sim {
namespace wire {

enum Type : uint32_t {
    kReady = 1,        // device -> host, once at start: Reply
    kLoad = 2,         // host -> device: LoadRequest, with the object's memory file, stdout and stderr
    kUnload = 3,       // host -> device: BinaryRequest
    kFind = 4,         // host -> device: FindRequest
    kLaunch = 5,       // host -> device: LaunchRequest, with stdout and stderr
    kCancel = 6,       // host -> device, while a launch runs: no payload
    kReply = 7,        // device -> host: Reply (to kLoad, kUnload, kFind)
    kLaunchReply = 8,  // device -> host: LaunchReply
};

constexpr uint32_t kHeaderBytes = 8;
constexpr uint32_t kMaxPayloadBytes = 64u << 20;
constexpr uint32_t kMaxTextBytes = 1u << 16;
constexpr uint32_t kMaxBlocks = 1024;
constexpr uint32_t kMaxSlots = 128;
constexpr uint32_t kMaxAllocations = 1u << 16;
constexpr uint32_t kMaxSpans = 1u << 20;

struct Header {
    uint32_t type = 0;
    uint32_t length = 0;
};
// The header at the start of 8 bytes; false for an unknown type or a payload above the limit.
bool DecodeHeader(const uint8_t* bytes, Header* header);

struct Reply {
    int32_t status = 0;
    std::string why;
    uint32_t value = 0;  // kFind: the declared parameter count
    bool flag = false;   // kFind: the object declares one
};

struct LoadRequest {
    uint64_t binary = 0;
    uint64_t length = 0;  // bytes of the memory file that hold the object
};

struct BinaryRequest {
    uint64_t binary = 0;
};

struct FindRequest {
    uint64_t binary = 0;
    std::string function;
};

struct LaunchRequest {
    uint64_t binary = 0;
    std::string function;  // the device function, found by kFind before
    std::string name;      // the stub's name, for messages
    uint32_t blockDim = 0;
    std::vector<uint64_t> slots;
    uint64_t timeoutSeconds = 0;
    Schedule schedule;
    bool checkPrint = false;
    bool checkOrder = false;
    bool profiling = false;
    bool checkInit = false;                // page states are tracked: protections follow them
    uint64_t control = 0;                  // the control area's address, 0 when none
    std::vector<Allocation> allocations;   // every live allocation, for names and guards
};

struct LaunchReply {
    int32_t status = 0;
    std::string why;
    bool blocksLeftRunning = false;  // the device process holds threads it could not stop
    uint64_t epochNs = 0;            // the device process's profile epoch
    std::vector<ProfileSpan> spans;  // QEL_SIM_PROFILE: the launch's spans, relative to epochNs
};

// Whole frames, header included.
std::string Encode(Type type, const Reply& reply);
std::string Encode(const LoadRequest& request);
std::string Encode(Type type, const BinaryRequest& request);
std::string Encode(const FindRequest& request);
std::string Encode(const LaunchRequest& request);
std::string Encode(const LaunchReply& reply);
std::string EncodeCancel();

// Payloads (after the header); false when the bytes are not exactly one such message.
bool Decode(const uint8_t* data, size_t size, Reply* reply);
bool Decode(const uint8_t* data, size_t size, LoadRequest* request);
bool Decode(const uint8_t* data, size_t size, BinaryRequest* request);
bool Decode(const uint8_t* data, size_t size, FindRequest* request);
bool Decode(const uint8_t* data, size_t size, LaunchRequest* request);
bool Decode(const uint8_t* data, size_t size, LaunchReply* reply);

}  // namespace wire
}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_WIRE_H_
