// Fuzz target sim_wire: the decoder of the messages between the simulated device's host and its
// device process (sim_wire.cpp), which reads what another process wrote. An input is one byte
// naming the message (its type) and then the payload; or, for the byte 6, a stream of bytes as the
// host receives it (see Arrivals below).
//
// Checked beyond "no crash" (AddressSanitizer sees any read outside the input): a payload is
// accepted only whole, so encoding what was decoded gives back exactly the input's bytes; the
// counts of an accepted launch stay within the limits; every allocation of an accepted launch has
// its data, its guards and its front inside its own mapping. For a stream, FrameReader agrees with
// a byte-by-byte model of the rules: a frame is taken only when its type answers the request sent
// (nothing at all when none was), its length lies within its type's bounds, and every byte of it
// came before the deadline and within the frame's time after its first byte; it never asks for a
// byte past its frame.
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "device/sim_wire.h"
#include "fuzz_support.h"

namespace {

using namespace qel_sim::wire;

std::string Payload(const std::string& frame)
{
    FUZZ_CHECK(frame.size() >= kHeaderBytes, "a frame holds its header");
    Header header;
    FUZZ_CHECK(DecodeHeader(reinterpret_cast<const uint8_t*>(frame.data()), &header), "a frame's header decodes");
    FUZZ_CHECK(header.length == frame.size() - kHeaderBytes, "the header gives the payload's length");
    return frame.substr(kHeaderBytes);
}

void CheckSame(const uint8_t* data, size_t size, const std::string& frame)
{
    FUZZ_CHECK(Payload(frame) == std::string(reinterpret_cast<const char*>(data), size),
               "an accepted message encodes back to its own bytes");
}

void CheckLaunch(const LaunchRequest& r)
{
    FUZZ_CHECK(r.blockDim >= 1 && r.blockDim <= kMaxBlocks, "the block count is within the limit");
    FUZZ_CHECK(r.slots.size() <= kMaxSlots, "the slots are within the limit");
    for (const qel_sim::Allocation& a : r.allocations) {
        uintptr_t start = reinterpret_cast<uintptr_t>(a.mapping);
        FUZZ_CHECK(a.base >= start && a.base - start >= a.frontBytes, "an allocation's front lies in its mapping");
        FUZZ_CHECK(a.base - start <= a.mappingBytes && a.size + a.guardBytes <= a.mappingBytes - (a.base - start),
                   "an allocation and its guard lie in its mapping");
        FUZZ_CHECK(a.declaredBytes <= a.size && a.role <= 2, "an allocation's description fits it");
    }
}

// A stream as the host receives it: the request that was sent (its type, 0 for none), the deadline in
// ms (0xFFFF: none), then chunks, each a length byte, a byte of ms since the previous chunk and the
// bytes; the last byte of the input is how many ms after the last chunk the reader is asked again.
// Times are scaled so that the frame's time is 40 ms.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kCompleteNs = 40 * kMs;

struct Arrival {
    uint8_t byte;
    uint64_t atNs;
};

// The rules, byte by byte: what the reader must end in, with the bytes it took.
struct Model {
    FrameReader::State state = FrameReader::kReading;
    size_t taken = 0;
    bool begun = false;
};

Model Expect(uint32_t expected, uint64_t deadlineNs, const std::vector<Arrival>& arrivals, uint64_t endNs)
{
    Model m;
    uint64_t first = 0;
    uint8_t head[kHeaderBytes];
    uint64_t total = kHeaderBytes;
    auto due = [&] { return !m.begun ? deadlineNs : std::min(deadlineNs, first + kCompleteNs); };
    for (const Arrival& a : arrivals) {
        if (m.taken == 0 && expected == 0) {
            m.state = FrameReader::kWrong;
            return m;
        }
        if (a.atNs > due()) {
            m.state = FrameReader::kLate;
            return m;
        }
        if (!m.begun) {
            m.begun = true;
            first = a.atNs;
        }
        if (m.taken < kHeaderBytes) {
            head[m.taken] = a.byte;
        }
        ++m.taken;
        if (m.taken == kHeaderBytes) {
            uint32_t type = 0;
            uint32_t length = 0;
            for (int i = 0; i < 4; ++i) {
                type |= static_cast<uint32_t>(head[i]) << (8 * i);
                length |= static_cast<uint32_t>(head[4 + i]) << (8 * i);
            }
            bool known = type >= kReady && type <= kLaunchReply;
            if (!known || length < MinPayloadBytes(type) || length > MaxPayloadBytes(type) ||
                (expected & (1u << type)) == 0) {
                m.state = FrameReader::kWrong;
                return m;
            }
            total = kHeaderBytes + length;
        }
        if (m.taken == total) {
            m.state = FrameReader::kDone;
            return m;
        }
    }
    if (endNs > due()) {
        m.state = FrameReader::kLate;
    }
    return m;
}

void CheckArrivals(const uint8_t* data, size_t size)
{
    if (size < 4) {
        return;
    }
    static const uint32_t kRequestTypes[] = {0, kLoad, kUnload, kFind, kLaunch, kCancel, kReady};
    const uint8_t pick = data[0] % 7;
    uint32_t expected = 0;
    if (kRequestTypes[pick] == kReady) {
        expected = Only(kReady);  // the start: the one frame that comes unasked
    } else if (kRequestTypes[pick] != 0) {
        expected = AnswerTo(static_cast<Type>(kRequestTypes[pick]));
        const uint32_t answer = kRequestTypes[pick] == kLaunch ? Only(kLaunchReply)
                                : kRequestTypes[pick] == kCancel ? 0u : Only(kReply);
        FUZZ_CHECK(expected == answer, "a launch is answered by a launch reply, a cancel by nothing, others by a reply");
    }
    const uint32_t ms = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8;
    const uint64_t deadline = ms == 0xFFFF ? kNoDeadline : ms * kMs;
    std::vector<Arrival> arrivals;
    uint64_t now = 0;
    size_t at = 3;
    while (at + 2 < size) {
        size_t length = data[at];
        now += data[at + 1] * kMs;
        at += 2;
        for (size_t i = 0; i < length && at + 1 < size; ++i, ++at) {
            arrivals.push_back(Arrival{data[at], now});
        }
    }
    const uint64_t end = now + data[size - 1] * kMs;

    FrameReader reader(expected, deadline, kCompleteNs);
    std::string stream;
    size_t next = 0;
    size_t takenByReader = 0;
    while (next < arrivals.size() && reader.state() == FrameReader::kReading) {
        // As a socket read would: what has arrived at this time, up to what the reader wants.
        const uint64_t t = arrivals[next].atNs;
        size_t n = 0;
        const size_t wanted = reader.Wanted();
        FUZZ_CHECK(wanted > 0, "a reader that is reading wants a byte");
        uint8_t* space = reader.Space();
        while (next + n < arrivals.size() && arrivals[next + n].atNs == t && n < wanted) {
            space[n] = arrivals[next + n].byte;
            ++n;
        }
        reader.Took(n, t);
        takenByReader += n;
        next += n;
    }
    reader.Waited(end);
    const Model model = Expect(expected, deadline, arrivals, end);
    FUZZ_CHECK(reader.state() == model.state, "the reader ends as the rules say");
    if (model.state == FrameReader::kDone) {
        FUZZ_CHECK(model.taken == takenByReader, "the reader takes exactly its frame's bytes");
        FUZZ_CHECK(reader.Payload().size() == reader.header().length, "a whole payload");
        FUZZ_CHECK((expected & Only(static_cast<Type>(reader.header().type))) != 0, "the frame answers the request");
        for (size_t i = 0; i < reader.Payload().size(); ++i) {
            FUZZ_CHECK(static_cast<uint8_t>(reader.Payload()[i]) == arrivals[kHeaderBytes + i].byte,
                       "the payload is the bytes that came after the header");
        }
    }
    if (model.state == FrameReader::kWrong || model.state == FrameReader::kLate) {
        FUZZ_CHECK(!reader.Why().empty(), "a refusal says what was wrong");
        FUZZ_CHECK(reader.Wanted() == 0, "a refused frame wants no more");
    }
    if (model.state == FrameReader::kReading) {
        FUZZ_CHECK(reader.DueNs() >= end, "a reader still waiting is not past its time");
    }
    FUZZ_CHECK(reader.Begun() == model.begun, "the reader has begun exactly when a byte came in time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t type = data[0];
    ++data;
    --size;
    switch (type % 8) {
        case 0: {
            Reply m;
            if (Decode(data, size, &m)) {
                CheckSame(data, size, Encode(kReply, m));
            }
            break;
        }
        case 1: {
            LoadRequest m;
            if (Decode(data, size, &m)) {
                CheckSame(data, size, Encode(m));
            }
            break;
        }
        case 2: {
            BinaryRequest m;
            if (Decode(data, size, &m)) {
                CheckSame(data, size, Encode(kUnload, m));
            }
            break;
        }
        case 3: {
            FindRequest m;
            if (Decode(data, size, &m)) {
                CheckSame(data, size, Encode(m));
            }
            break;
        }
        case 4: {
            LaunchRequest m;
            if (Decode(data, size, &m)) {
                CheckLaunch(m);
                CheckSame(data, size, Encode(m));
            }
            break;
        }
        case 5: {
            LaunchReply m;
            if (Decode(data, size, &m)) {
                FUZZ_CHECK(m.spans.size() <= kMaxSpans, "the spans are within the limit");
                CheckSame(data, size, Encode(m));
            }
            break;
        }
        case 6:
            CheckArrivals(data, size);
            break;
        default: {
            if (size >= kHeaderBytes) {
                Header header;
                if (DecodeHeader(data, &header)) {
                    FUZZ_CHECK(header.type >= kReady && header.type <= kLaunchReply, "a known type");
                    FUZZ_CHECK(header.length <= kMaxPayloadBytes, "a payload within the limit");
                }
            }
            break;
        }
    }
    return 0;
}
