// The messages between the runtime in the host and its device process (sim_device.cpp,
// sim_device_serve.cpp). Each message is a frame: its type and the length of its payload, both 32-bit
// little-endian, then the payload. Encoding and decoding are plain functions over bytes, so the
// decoder, which reads what another process wrote, can be fuzzed on its own: it refuses anything
// that runs past the payload, leaves bytes over, or holds a count above the limits below.
//
// The host trusts no frame of the device process, where a kernel runs: FrameReader takes a frame's
// bytes as they arrive and refuses a header of a type that is not the answer the host waits for now,
// or whose length no message of that type can have, and a frame that does not arrive whole in time.
#ifndef QEL_PLATFORM_RUNTIME_DEVICE_SIM_WIRE_H_
#define QEL_PLATFORM_RUNTIME_DEVICE_SIM_WIRE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/sim_profile.h"
#include "checks/sim_findings.h"
#include "checks/sim_output_types.h"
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
constexpr uint32_t kMaxFindings = 1u << 16;
constexpr uint32_t kMaxOutputTypes = 1u << 12;

struct Header {
    uint32_t type = 0;
    uint32_t length = 0;
};
// The payload lengths a message of `type` can have: what its encoder writes at least and at most
// (0 and 0 for an unknown type).
uint32_t MinPayloadBytes(uint32_t type);
uint32_t MaxPayloadBytes(uint32_t type);
// The header at the start of 8 bytes; false for an unknown type or a length outside its type's
// bounds, with what is wrong in *why when it is given.
bool DecodeHeader(const uint8_t* bytes, Header* header, std::string* why = nullptr);
// "launch reply", "load", ...; "type N" for an unknown one.
std::string TypeName(uint32_t type);

// The types that may arrive now, as a mask of bits 1 << type.
constexpr uint32_t Only(Type type)
{
    return 1u << type;
}
constexpr uint32_t kRequests = Only(kLoad) | Only(kUnload) | Only(kFind) | Only(kLaunch) | Only(kCancel);
// The answer the host waits for after sending a request of `request`'s type.
uint32_t AnswerTo(Type request);

// Once a frame's first byte has arrived, the rest must follow within this: the device program
// sends each frame whole, at once.
constexpr uint64_t kFrameCompleteNs = 5ull * 1000 * 1000 * 1000;
constexpr uint64_t kNoDeadline = UINT64_MAX;

// Assembles one frame from bytes as they arrive and judges it as it goes: the header by the types
// expected now and the length bounds of its type, the whole by the deadline and by the time since
// its first byte. Reads never go past the frame's end, so what follows it stays unread.
class FrameReader {
public:
    enum State { kReading, kDone, kWrong, kLate };
    // expected: a mask of Only(type) bits (0: nothing may arrive now, any byte is wrong); deadlineNs:
    // the time (on the caller's clock) by which the whole frame must be in; completeNs: how long
    // after its first byte.
    FrameReader(uint32_t expected, uint64_t deadlineNs, uint64_t completeNs = kFrameCompleteNs);

    // How many bytes to read next (never past the frame's end) and where they go (call Space()
    // after Wanted(), before each read).
    size_t Wanted() const;
    uint8_t* Space();
    // n bytes (at most Wanted()) were written at Space() at nowNs.
    void Took(size_t n, uint64_t nowNs);
    // Nothing more arrived until nowNs: kLate once past DueNs().
    void Waited(uint64_t nowNs);
    // The time by which more must arrive, kNoDeadline for none.
    uint64_t DueNs() const;
    void SetDeadline(uint64_t deadlineNs);

    State state() const { return state_; }
    bool Begun() const { return got_ > 0; }
    // For kWrong and kLate: what the sender did, "a frame of unknown type 9", ...
    const std::string& Why() const { return why_; }
    const Header& header() const { return header_; }
    const std::string& Payload() const { return payload_; }
    std::string TakePayload() { return std::move(payload_); }

private:
    uint32_t expected_;
    uint64_t deadlineNs_;
    uint64_t completeNs_;
    uint64_t firstNs_ = 0;
    State state_ = kReading;
    size_t got_ = 0;  // bytes of the frame so far, header included
    uint8_t head_[kHeaderBytes] = {0};
    Header header_;
    std::string payload_;
    std::string why_;
};

struct Reply {
    int32_t status = 0;
    std::string why;     // kReady with status 0: why the system-call filter cannot be had, "" when it can
    uint32_t value = 0;  // kFind: the declared parameter count
    bool flag = false;   // kFind: the object declares one; kReady: the system-call filter can be had
    std::string data;    // kFind: the bytes of the declared signature ("" when none), for the host to read
};

struct LoadRequest {
    uint64_t binary = 0;
    uint64_t length = 0;  // bytes of the memory file that hold the object
    bool sandbox = false;  // the load runs under the loader's system-call filter
};

struct BinaryRequest {
    uint64_t binary = 0;
    bool sandbox = false;  // kUnload: the destructors run under the loader's system-call filter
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
    bool timeoutSetByHost = false;         // the limit is qelSimSetTimeout's, not QEL_SIM_TIMEOUT's
    Schedule schedule;
    bool checkPrint = false;
    bool checkOrder = false;
    bool profiling = false;
    bool checkInit = false;                // page states are tracked: protections follow them
    bool checkBounds = false;              // inputs are read-only to the kernel while it runs
    std::vector<uint32_t> readOnlyParams;  // slots of parameters the kernel declares const
    std::vector<OutputType> outputTypes;   // QEL_SIM_CHECK=order: the outputs' element types
    bool sandbox = false;                  // the block threads run under the system-call filter
    uint64_t control = 0;                  // the control area's address, 0 when none
    std::vector<Allocation> allocations;   // every live allocation, for names and guards
};

struct LaunchReply {
    int32_t status = 0;
    std::string why;
    bool blocksLeftRunning = false;  // the device process holds threads it could not stop
    uint64_t epochNs = 0;            // the device process's profile epoch
    std::vector<ProfileSpan> spans;  // QEL_SIM_PROFILE: the launch's spans, relative to epochNs
    std::vector<Finding> findings;   // what the checks found, for the host to say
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

// ---- last words: the memory file a device process leaves a sanitizer's report in ---------------
// A sanitizer's report ends its process and cannot be jumped out of, so the device process writes
// its reason (and the whole report) there (checks/sim_sanitizer.h), and the host reads it when it
// sees the process end.

// Its size (the device process finds it at kDeviceLastWordsFd, device/sim_device.h).
constexpr size_t kLastWordsBytes = 128 * 1024;
struct LastWords {
    std::string reason;  // the device's one-line reason, with code marks (launch/sim_code_site.h)
    std::string report;  // the sanitizer's own text
};
// Reads the region of `bytes` bytes the device process may have written (a kernel may have written
// it too: nothing in it is trusted). False when it holds no whole record; reads nothing outside
// [data, data + bytes), and the texts it gives are printable (the reason keeps its code marks).
bool DecodeLastWords(const void* data, size_t bytes, LastWords* words);
// The encoding, for tests and the device process: a record that DecodeLastWords gives back.
void EncodeLastWords(void* data, size_t bytes, const std::string& reason, const std::string& report);

}  // namespace wire
}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_DEVICE_SIM_WIRE_H_
