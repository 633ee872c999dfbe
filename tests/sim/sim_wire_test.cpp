// The messages between the simulated device's host and its device process: what one side encodes,
// the other decodes to the same fields, and a payload that is cut, has bytes over or claims more
// than its limits is refused (the device process trusts nothing else about it).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/sim_wire.h"

namespace qel_sim_test {
namespace {

using namespace qel_sim::wire;

std::string PayloadOf(const std::string& frame)
{
    return frame.substr(kHeaderBytes);
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

LaunchRequest SampleLaunch()
{
    LaunchRequest q;
    q.binary = 0x5142000000000010ull;
    q.function = "add";
    q.name = "add stub";
    q.blockDim = 8;
    q.slots = {0x6e0000801000ull, 7, ~0ull};
    q.timeoutSeconds = 30;
    q.schedule.kind = qel_sim::Schedule::kShuffle;
    q.schedule.seed = 42;
    q.schedule.filtered = true;
    q.schedule.blocks = {1, 3};
    q.checkPrint = true;
    q.checkInit = true;
    q.control = 0x6e02ffc00000ull;
    qel_sim::Allocation a;
    a.device = true;
    a.serial = 3;
    a.mapping = reinterpret_cast<void*>(0x6e0000800000ull);
    a.mappingBytes = 3 * 4096;
    a.base = 0x6e0000801000ull;
    a.size = 544;
    a.guardBytes = 4096 - 544;
    a.described = true;
    a.role = 1;
    a.roleIndex = 0;
    a.paramIndex = 2;
    a.declaredBytes = 512;
    q.allocations = {a};
    return q;
}

TEST(SimWire, EveryMessageDecodesToWhatWasEncoded)
{
    LaunchRequest q = SampleLaunch();
    std::string frame = Encode(q);
    Header header;
    ASSERT_TRUE(DecodeHeader(Bytes(frame), &header));
    EXPECT_EQ(static_cast<uint32_t>(kLaunch), header.type);
    EXPECT_EQ(frame.size() - kHeaderBytes, header.length);
    LaunchRequest back;
    std::string payload = PayloadOf(frame);
    ASSERT_TRUE(Decode(Bytes(payload), payload.size(), &back));
    EXPECT_EQ(q.binary, back.binary);
    EXPECT_EQ(q.function, back.function);
    EXPECT_EQ(q.name, back.name);
    EXPECT_EQ(q.slots, back.slots);
    EXPECT_EQ(q.schedule.kind, back.schedule.kind);
    EXPECT_EQ(q.schedule.blocks, back.schedule.blocks);
    EXPECT_TRUE(back.checkPrint && back.checkInit && !back.checkOrder && !back.profiling);
    ASSERT_EQ(1u, back.allocations.size());
    EXPECT_EQ(q.allocations[0].base, back.allocations[0].base);
    EXPECT_EQ(q.allocations[0].mapping, back.allocations[0].mapping);
    EXPECT_EQ(512u, back.allocations[0].declaredBytes);
    EXPECT_EQ(payload, PayloadOf(Encode(back)));

    LaunchReply r;
    r.status = 107015;
    r.why = "kernel add: block 1 of 8 memory fault (SIGSEGV) at null, a write";
    r.blocksLeftRunning = true;
    r.epochNs = 99;
    r.spans.push_back({"block", "add", 2, 10, 2000, "ran"});
    std::string replyPayload = PayloadOf(Encode(r));
    LaunchReply rb;
    ASSERT_TRUE(Decode(Bytes(replyPayload), replyPayload.size(), &rb));
    EXPECT_EQ(r.why, rb.why);
    EXPECT_TRUE(rb.blocksLeftRunning);
    ASSERT_EQ(1u, rb.spans.size());
    EXPECT_EQ(2000u, rb.spans[0].endNs);
}

TEST(SimWire, MalformedPayloadsAreRefused)
{
    const std::string good = PayloadOf(Encode(SampleLaunch()));
    // Offsets into the sample: binary 8, function 4+3, name 4+8, blockDim at 27.
    constexpr size_t kBlockDim = 8 + 7 + 12;
    constexpr size_t kSlotCount = kBlockDim + 4;
    struct Row {
        const char* name;
        std::string payload;
    };
    auto with = [&](size_t at, uint32_t value) {
        std::string p = good;
        std::memcpy(&p[at], &value, 4);
        return p;
    };
    // The payload ends with its one allocation, 76 bytes: its first field is a bool, its base follows
    // the bool and the serial.
    constexpr size_t kAllocationBytes = 76;
    auto allocationByte = [&](size_t offset, uint8_t value) {
        std::string p = good;
        p[p.size() - kAllocationBytes + offset] = static_cast<char>(value);
        return p;
    };
    std::string badAllocation = good;
    uint64_t below = 0x6e0000700000ull;
    std::memcpy(&badAllocation[good.size() - kAllocationBytes + 5], &below, 8);
    // The same places with values that fit: the rows below fail for the field they change.
    const Row fits[] = {
        {"another block count", with(kBlockDim, kMaxBlocks)},
        {"the device bool as false", allocationByte(0, 0)},
        {"another base inside the mapping", allocationByte(5, 0x80)},
    };
    for (const Row& row : fits) {
        SCOPED_TRACE(row.name);
        LaunchRequest q;
        EXPECT_TRUE(Decode(Bytes(row.payload), row.payload.size(), &q));
    }
    std::string badBool = allocationByte(0, 2);
    const Row rows[] = {
        {"cut by one byte", good.substr(0, good.size() - 1)},
        {"one byte over", good + '\0'},
        {"empty", ""},
        {"no blocks", with(kBlockDim, 0)},
        {"more blocks than a launch has", with(kBlockDim, kMaxBlocks + 1)},
        {"more slots than the message holds", with(kSlotCount, 100)},
        {"more slots than a launch has", with(kSlotCount, kMaxSlots + 1)},
        {"a bool that is neither 0 nor 1", badBool},
        {"an allocation outside its mapping", badAllocation},
        {"a text longer than the message", with(8, 1u << 20)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LaunchRequest q;
        EXPECT_FALSE(Decode(Bytes(row.payload), row.payload.size(), &q));
    }
    LaunchRequest q;
    EXPECT_TRUE(Decode(Bytes(good), good.size(), &q));
}

TEST(SimWire, HeadersOfUnknownTypesOrHugePayloadsAreRefused)
{
    struct Row {
        uint32_t type;
        uint32_t length;
        bool ok;
    };
    const Row rows[] = {
        {kReady, 0, true}, {kLaunchReply, kMaxPayloadBytes, true}, {0, 4, false},
        {kLaunchReply + 1, 4, false}, {kLaunch, kMaxPayloadBytes + 1, false},
    };
    for (const Row& row : rows) {
        uint8_t bytes[kHeaderBytes];
        std::memcpy(bytes, &row.type, 4);
        std::memcpy(bytes + 4, &row.length, 4);
        Header header;
        EXPECT_EQ(row.ok, DecodeHeader(bytes, &header)) << row.type << " " << row.length;
    }
}

}  // namespace
}  // namespace qel_sim_test
