// Fuzz target sim_wire: the decoder of the messages between the simulated device's host and its
// device process (sim_wire.cpp), which reads what another process wrote. An input is one byte
// naming the message (its type) and then the payload.
//
// Checked beyond "no crash" (AddressSanitizer sees any read outside the input): a payload is
// accepted only whole, so encoding what was decoded gives back exactly the input's bytes; the
// counts of an accepted launch stay within the limits; every allocation of an accepted launch has
// its data, its guards and its front inside its own mapping.
#include <cstdint>
#include <cstring>
#include <string>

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
