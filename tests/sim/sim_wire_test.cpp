// The messages between the simulated device's host and its device process: what one side encodes,
// the other decodes to the same fields, and a payload that is cut, has bytes over or claims more
// than its limits is refused (the device process trusts nothing else about it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/sim_wire.h"

namespace qel_sim_test {
namespace {

using namespace qel_sim::wire;

// Keeps what follows the fixed-size header, since the payload decoders take the payload alone. A
// frame that is only a header, such as a cancel, gives an empty string; one shorter than the
// header makes `substr` throw.
std::string PayloadOf(const std::string& frame)
{
    return frame.substr(kHeaderBytes);
}

// The pointer borrows the string's storage: it holds only while `s` lives and is not changed, so
// callers keep the payload in a named string.
const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A launch request with every list non-empty. MalformedPayloadsAreRefused patches its encoding at
// fixed offsets, so changing the length of `function` or `name`, or the number of allocations,
// means reworking the offsets there.
LaunchRequest SampleLaunch()
{
    LaunchRequest q;
    q.binary = 0x5142000000000010ull;
    q.function = "add";
    q.name = "add stub";
    q.blockDim = 8;
    // The first slot is the base of the allocation below; `~0ull` needs all 64 bits, so a slot
    // narrowed on the way would show.
    q.slots = {0x6e0000801000ull, 7, ~0ull};
    q.timeoutSeconds = 30;
    q.timeoutSetByHost = true;
    q.schedule.kind = qel_sim::Schedule::kShuffle;
    q.schedule.seed = 42;
    q.schedule.filtered = true;
    q.schedule.blocks = {1, 3};
    // Two checks are switched on while `checkOrder` and `profiling` keep their defaults, so the
    // decoding test can tell flags that arrive in each other's place.
    q.checkPrint = true;
    q.checkInit = true;
    q.control = 0x6e02ffc00000ull;
    qel_sim::Allocation a;
    a.device = true;
    a.serial = 3;
    a.mapping = reinterpret_cast<void*>(0x6e0000800000ull);
    a.mappingBytes = 3 * 4096;
    // One page into the three-page mapping. Size and guard fill exactly one page (544 + 3552 =
    // 4096), so the guard ends at 0x6e0000802000, a page before the mapping's end at
    // 0x6e0000803000. The malformed-payload test relies on that room when it shifts the base.
    a.base = 0x6e0000801000ull;
    a.size = 544;
    a.guardBytes = 4096 - 544;
    a.described = true;
    a.role = 1;
    a.roleIndex = 0;
    a.paramIndex = 2;
    a.declaredBytes = 512;
    q.allocations = {a};
    // Two output types that differ in origin: the first has a tolerance and leaves `fromSignature`
    // at its default, the second sets it. Both values of the flag thus cross the wire.
    qel_sim::OutputType set;
    set.output = 0;
    set.type = 7;
    set.rtol = 1e-6;
    qel_sim::OutputType declared;
    declared.output = 1;
    declared.type = 6;
    declared.fromSignature = true;
    q.outputTypes = {set, declared};
    return q;
}

TEST(SimWire, FindReplyCarriesTheSignatureBytes)
{
    Reply reply;
    reply.status = 0;
    reply.value = 3;
    reply.flag = true;
    // The length is given because the bytes hold a NUL: built from the literal alone, the string
    // would stop after the 4 bytes of "QSIG" and the test would no longer cover binary data.
    reply.data = std::string("QSIG\0\1\2", 7);
    const std::string payload = PayloadOf(Encode(kReply, reply));
    Reply back;
    ASSERT_TRUE(Decode(Bytes(payload), payload.size(), &back));
    EXPECT_EQ(3u, back.value);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(reply.data, back.data);
    // Cut inside the signature's bytes: refused, not read past the payload.
    EXPECT_FALSE(Decode(Bytes(payload), payload.size() - 1, &back));
}

TEST(SimWire, EveryMessageDecodesToWhatWasEncoded)
{
    LaunchRequest q = SampleLaunch();
    std::string frame = Encode(q);
    Header header;
    ASSERT_TRUE(DecodeHeader(Bytes(frame), &header));
    EXPECT_EQ(static_cast<uint32_t>(kLaunch), header.type);
    // The header's length counts the payload only, not the header's own bytes.
    EXPECT_EQ(frame.size() - kHeaderBytes, header.length);
    LaunchRequest back;
    std::string payload = PayloadOf(frame);
    ASSERT_TRUE(Decode(Bytes(payload), payload.size(), &back));
    EXPECT_EQ(q.binary, back.binary);
    EXPECT_EQ(q.function, back.function);
    EXPECT_EQ(q.name, back.name);
    EXPECT_EQ(q.slots, back.slots);
    EXPECT_EQ(q.timeoutSeconds, back.timeoutSeconds);
    EXPECT_TRUE(back.timeoutSetByHost);
    EXPECT_EQ(q.schedule.kind, back.schedule.kind);
    EXPECT_EQ(q.schedule.blocks, back.schedule.blocks);
    EXPECT_TRUE(back.checkPrint && back.checkInit && !back.checkOrder && !back.profiling);
    ASSERT_EQ(1u, back.allocations.size());
    EXPECT_EQ(q.allocations[0].base, back.allocations[0].base);
    EXPECT_EQ(q.allocations[0].mapping, back.allocations[0].mapping);
    EXPECT_EQ(512u, back.allocations[0].declaredBytes);
    ASSERT_EQ(2u, back.outputTypes.size());
    // Compared exactly, not within a tolerance: the double must arrive with the value it was sent
    // with.
    EXPECT_EQ(1e-6, back.outputTypes[0].rtol);
    EXPECT_FALSE(back.outputTypes[0].fromSignature);
    EXPECT_EQ(1u, back.outputTypes[1].output);
    EXPECT_TRUE(back.outputTypes[1].fromSignature);
    // Encoding the decoded request again must give the same bytes. This covers encoded fields that
    // have no expectation of their own above, such as the schedule's seed, `control` and the
    // allocation's guard size.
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
    // The block count takes 4 bytes, so the slot count starts at 27 + 4 = 31.
    constexpr size_t kSlotCount = kBlockDim + 4;
    struct Row {
        const char* name;
        std::string payload;
    };
    // Overwrites 4 bytes of a copy of the good payload. The length stays the same, so a refusal
    // comes from the value and not from a payload cut or grown; `at + 4` must lie within the
    // payload.
    auto with = [&](size_t at, uint32_t value) {
        std::string p = good;
        std::memcpy(&p[at], &value, 4);
        return p;
    };
    // The payload ends with its one allocation, 76 bytes: its first field is a bool, its base follows
    // the bool and the serial.
    constexpr size_t kAllocationBytes = 76;
    // Changes one byte of the allocation, with `offset` counted from the allocation's first byte.
    // The place is found from the payload's end, so it does not depend on the lengths of the
    // fields before it.
    auto allocationByte = [&](size_t offset, uint8_t value) {
        std::string p = good;
        p[p.size() - kAllocationBytes + offset] = static_cast<char>(value);
        return p;
    };
    std::string badAllocation = good;
    uint64_t below = 0x6e0000700000ull;
    // The base sits at offset 5, after the bool's 1 byte and the serial's 4. The new value lies
    // 0x100000 bytes below the start of the mapping.
    std::memcpy(&badAllocation[good.size() - kAllocationBytes + 5], &below, 8);
    // The same places with values that fit: the rows below fail for the field they change.
    const Row fits[] = {
        {"another block count", with(kBlockDim, kMaxBlocks)},
        {"the device bool as false", allocationByte(0, 0)},
        {"another base inside the mapping", allocationByte(5, 0x80)},
    };
    // These must decode. The 0x80 row replaces the base's lowest byte, turning 0x6e0000801000 into
    // 0x6e0000801080; with 4096 bytes of size and guard it ends at 0x6e0000802080, still inside
    // the mapping.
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
    // Each row departs from the good payload in one place. The block count is tried at 0 and one
    // above the limit that was accepted above, and the text row writes its length at offset 8,
    // where the function name's length follows the 8-byte binary.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LaunchRequest q;
        EXPECT_FALSE(Decode(Bytes(row.payload), row.payload.size(), &q));
    }
    // The untouched sample decodes, so the refusals above come from the changes and not from the
    // sample.
    LaunchRequest q;
    EXPECT_TRUE(Decode(Bytes(good), good.size(), &q));
}

TEST(SimWire, HeadersOfUnknownTypesOrLengthsOutsideTheirTypesBoundsAreRefused)
{
    struct Row {
        uint32_t type;
        uint32_t length;
        const char* wrong;  // "" when accepted
    };
    // Measures the largest reply by encoding one with both of its texts at their limit, so the
    // bound follows the encoding when a fixed field is added.
    const uint32_t kReplyMax = PayloadOf(Encode(kReply, Reply{0, std::string(kMaxTextBytes, 'x'), 0, false, std::string(kMaxTextBytes, 'x')})).size();
    const Row rows[] = {
        {kReady, 17, ""},
        {kReply, kReplyMax, ""},
        {kLaunchReply, kMaxPayloadBytes, ""},
        {kCancel, 0, ""},
        {kLoad, 17, ""},
        {0, 4, "a frame of unknown type 0"},
        {kLaunchReply + 1, 4, "a frame of unknown type 9"},
        {kReady, 0, "a ready frame announcing 0 bytes, fewer than such a message holds (at least 17)"},
        {kReply, kReplyMax + 1, "more than such a message holds"},
        {kLaunchReply, kMaxPayloadBytes + 1, "a launch reply frame announcing 67108865 bytes, more than"},
        {kLaunchReply, 0xFFFFFFFFu, "announcing 4294967295 bytes"},
        {kLaunch, kMaxPayloadBytes, "a launch frame announcing"},
        {kLoad, 18, "more than such a message holds (at most 17)"},
        {kCancel, 1, "a cancel frame announcing 1 bytes"},
    };
    for (const Row& row : rows) {
        uint8_t bytes[kHeaderBytes];
        // A header is two 32-bit values, the type and then the payload length, written here in the
        // machine's own byte order.
        std::memcpy(bytes, &row.type, 4);
        std::memcpy(bytes + 4, &row.length, 4);
        Header header;
        std::string why;
        EXPECT_EQ(*row.wrong == '\0', DecodeHeader(bytes, &header, &why)) << row.type << " " << row.length;
        // For accepted rows `wrong` is "", which `find` locates in any string, so this line checks
        // only the refused ones. The next line then demands that an accepted header leaves `why`
        // empty and a refused one fills it.
        EXPECT_NE(std::string::npos, why.find(row.wrong)) << why;
        EXPECT_EQ(*row.wrong == '\0', why.empty()) << why;
    }
    // Each encoder stays within its type's bounds, the largest launch request too.
    LaunchRequest big = SampleLaunch();
    // Texts and lists are grown to their limits to make the frame long. Only its header is decoded
    // below, so the contents need not make a sensible launch: every entry of `schedule.blocks` is
    // block 0.
    big.function.assign(kMaxTextBytes, 'f');
    big.name.assign(kMaxTextBytes, 'n');
    big.slots.assign(kMaxSlots, 1);
    big.schedule.blocks.assign(kMaxBlocks, 0);
    big.allocations.assign(kMaxAllocations, big.allocations[0]);
    for (const std::string& frame : {Encode(big), Encode(SampleLaunch()), Encode(kReady, Reply()),
                                     Encode(LoadRequest()), Encode(kUnload, BinaryRequest()), Encode(FindRequest()),
                                     Encode(LaunchReply()), EncodeCancel()}) {
        Header header;
        std::string why;
        EXPECT_TRUE(DecodeHeader(Bytes(frame), &header, &why)) << why;
    }
}

// A frame's bytes fed to a FrameReader in chunks, each at a time in ns.
struct Chunk {
    std::string bytes;
    // On the same clock as the reader's deadline and the end time given to Feed.
    uint64_t atNs;
};

// Plays the part of the read loop: ask how much is wanted, copy it into the reader's space, report
// it with its time. Finally it lets the clock reach `endNs` without further bytes and returns the
// state.
FrameReader::State Feed(FrameReader& reader, const std::vector<Chunk>& chunks, uint64_t endNs)
{
    for (const Chunk& chunk : chunks) {
        size_t at = 0;
        // One chunk may take several rounds, since the reader cannot know the payload's length
        // until it has the header. Once the reader leaves kReading, the remaining bytes are
        // dropped, as it takes no more.
        while (at < chunk.bytes.size() && reader.state() == FrameReader::kReading) {
            size_t n = std::min(reader.Wanted(), chunk.bytes.size() - at);
            std::memcpy(reader.Space(), chunk.bytes.data() + at, n);
            reader.Took(n, chunk.atNs);
            at += n;
        }
    }
    // Time limits must also take effect when nothing arrives, and a finished reader must stay
    // finished: the kDone rows pass through here too.
    reader.Waited(endNs);
    return reader.state();
}

// Two limits apply. A frame has kFrameCompleteNs from its first byte: begun at 1, it is still
// being read at kFrameCompleteNs and late at kFrameCompleteNs + 2. The request's deadline ends the
// wait even for a frame already begun: 12 bytes at 3 s do not help at 3 s + 1 ns. Bytes that come
// too late are not counted, so the reason still says 4 of 25.
TEST(SimWire, FrameReaderTakesOnlyTheAnswerAskedForWholeAndInTime)
{
    constexpr uint64_t kS = 1000000000ull;
    const std::string reply = Encode(kReply, Reply{0, "ok", 0, false, ""});
    const std::string launchReply = Encode(LaunchReply());
    // A bare header: type 8, a launch reply, with a length of all ones. The type is the one asked
    // for, so the length alone causes the refusal. The explicit 8 keeps the NUL bytes in the
    // string.
    const std::string huge = std::string("\x08\0\0\0\xff\xff\xff\xff", 8);
    struct Row {
        const char* name;
        // The frame type that answers the request, from AnswerTo; 0 when no request is waiting,
        // and then even a single byte is wrong.
        uint32_t expected;
        uint64_t deadlineNs;
        std::vector<Chunk> chunks;
        uint64_t endNs;
        FrameReader::State state;
        // A part of the expected reason; "" matches any reason, so such rows check the state
        // alone.
        const char* why;
    };
    const Row rows[] = {
        {"the answer asked for", AnswerTo(kLaunch), kNoDeadline, {{launchReply, 1}}, 1, FrameReader::kDone, ""},
        {"the answer in pieces within the time", AnswerTo(kFind), 10 * kS,
         {{reply.substr(0, 3), 1}, {reply.substr(3, 7), 2 * kS}, {reply.substr(10), 4 * kS}}, 4 * kS,
         FrameReader::kDone, ""},
        {"a reply where a launch reply is due", AnswerTo(kLaunch), kNoDeadline, {{reply, 1}}, 1, FrameReader::kWrong,
         "a reply frame, which does not answer the request it was sent"},
        {"a launch reply where a reply is due", AnswerTo(kLoad), kNoDeadline, {{launchReply, 1}}, 1,
         FrameReader::kWrong, "a launch reply frame, which does not answer"},
        {"a request from the device process", AnswerTo(kLaunch), kNoDeadline, {{EncodeCancel(), 1}}, 1,
         FrameReader::kWrong, "a cancel frame"},
        {"a byte when nothing was asked", 0, kNoDeadline, {{"x", 1}}, 1, FrameReader::kWrong,
         "bytes while no request was waiting for an answer"},
        {"a huge header", AnswerTo(kLaunch), kNoDeadline, {{huge, 1}}, 1, FrameReader::kWrong,
         "announcing 4294967295 bytes"},
        {"a header cut short", AnswerTo(kLaunch), kNoDeadline, {{launchReply.substr(0, 4), 1}}, 1 + kFrameCompleteNs + 1,
         FrameReader::kLate, "4 of the 8 bytes of a frame header"},
        {"a payload cut short", AnswerTo(kLaunch), kNoDeadline, {{launchReply.substr(0, 12), 1}},
         1 + kFrameCompleteNs + 1, FrameReader::kLate, "the header of a launch reply frame and 4 of its 25 bytes"},
        {"the rest after the frame's time", AnswerTo(kLaunch), kNoDeadline,
         {{launchReply.substr(0, 12), 1}, {launchReply.substr(12), 2 + kFrameCompleteNs}}, 2 + kFrameCompleteNs,
         FrameReader::kLate, "4 of its 25 bytes"},
        {"a cut frame within its time", AnswerTo(kLaunch), kNoDeadline, {{launchReply.substr(0, 12), 1}},
         kFrameCompleteNs, FrameReader::kReading, ""},
        {"nothing before the deadline", AnswerTo(kLaunch), 3 * kS, {}, 3 * kS + 1, FrameReader::kLate,
         "no answer before the deadline"},
        {"nothing, no deadline", AnswerTo(kLaunch), kNoDeadline, {}, 1000 * kS, FrameReader::kReading, ""},
        {"a frame begun just before the deadline", AnswerTo(kLaunch), 3 * kS, {{launchReply.substr(0, 12), 3 * kS}},
         3 * kS + 1, FrameReader::kLate, "4 of its 25 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FrameReader reader(row.expected, row.deadlineNs);
        EXPECT_EQ(row.state, Feed(reader, row.chunks, row.endNs));
        EXPECT_NE(std::string::npos, reader.Why().find(row.why)) << reader.Why();
        if (row.state == FrameReader::kDone) {
            // The chunks joined again are the whole frame, so its payload must come back unchanged
            // however it was split. The row in pieces breaks inside the header after 3 bytes, and
            // its second piece ends 2 bytes into the payload.
            std::string sent;
            for (const Chunk& chunk : row.chunks) {
                sent += chunk.bytes;
            }
            EXPECT_EQ(PayloadOf(sent), reader.Payload());
        }
    }
}

TEST(SimWire, FrameReaderNeverReadsPastItsFrame)
{
    // Two answers back to back: the reader wants exactly the first one's bytes, so the second stays
    // for the next reader (there, an answer to no request).
    const std::string first = Encode(kReply, Reply{0, "first", 0, false, ""});
    const std::string both = first + Encode(kReply, Reply{0, "second", 0, false, ""});
    FrameReader reader(AnswerTo(kLoad), kNoDeadline);
    size_t offered = 0;
    while (reader.state() == FrameReader::kReading) {
        size_t n = reader.Wanted();
        // Checked before the copy, and fatal, so a reader asking for too much ends the test here
        // instead of taking bytes of the second answer.
        ASSERT_LE(offered + n, first.size());
        std::memcpy(reader.Space(), both.data() + offered, n);
        reader.Took(n, 1);
        offered += n;
    }
    EXPECT_EQ(FrameReader::kDone, reader.state());
    EXPECT_EQ(first.size(), offered);
    // A finished reader wants nothing, so a loop that reads what is wanted leaves the second
    // answer where it is.
    EXPECT_EQ(0u, reader.Wanted());
    Reply back;
    ASSERT_TRUE(Decode(Bytes(reader.Payload()), reader.Payload().size(), &back));
    EXPECT_EQ("first", back.why);
}

TEST(SimWire, LastWordsReadBackOnlyAsAWholeRecordAndPrintable)
{
    std::vector<uint8_t> region(256, 0);
    LastWords none;
    EXPECT_FALSE(DecodeLastWords(region.data(), region.size(), &none)) << "a region nothing wrote holds no record";
    // The reason and the report are cleaned differently: the 0x1d marks survive in the reason,
    // while the 0x01 in the report comes back as '?'.
    EncodeLastWords(region.data(), region.size(), "block 1 of 2 AddressSanitizer: a read\x1dK\x1d",
                    "==1==ERROR: AddressSanitizer\n\t#0 \x01");
    LastWords words;
    ASSERT_TRUE(DecodeLastWords(region.data(), region.size(), &words));
    EXPECT_EQ("block 1 of 2 AddressSanitizer: a read\x1dK\x1d", words.reason) << "the reason keeps its code marks";
    EXPECT_EQ("==1==ERROR: AddressSanitizer\n\t#0 ?", words.report) << "the report keeps line ends and tabs only";

    // Damage to a good record: `bytes` replace those at `offset`, and `size` is the region length
    // the decoder is told. The record starts with 12 bytes: the magic at 0, the reason's length at
    // 4 and the report's at 8. In the wrapping case 0xffffffff + 2 is 1 in 32 bits, which would
    // seem to fit.
    struct Case {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
        size_t size;
    };
    const Case cases[] = {
        {"another magic", 0, {'Q', 'L', 'W', '2'}, region.size()},
        {"a reason of 0 bytes", 4, {0, 0, 0, 0}, region.size()},
        {"counts past the region", 8, {0xff, 0xff, 0, 0}, region.size()},
        {"counts whose sum would wrap in 32 bits", 4, {0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0}, region.size()},
        {"a region shorter than its header", 0, {}, 11},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one case's damage cannot cause the next one's
        // refusal.
        std::vector<uint8_t> damaged = region;
        std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + static_cast<std::ptrdiff_t>(c.offset));
        LastWords got;
        EXPECT_FALSE(DecodeLastWords(damaged.data(), c.size, &got)) << c.what;
    }
    // A record larger than the region is cut to it, the report first.
    std::vector<uint8_t> small(40, 0);
    // Of the 40 bytes the header takes 12 and the reason 24, which leaves 4 for the report: 4 of
    // its 100 characters are kept and the reason stays whole.
    EncodeLastWords(small.data(), small.size(), "a reason of twenty bytes", std::string(100, 'r'));
    ASSERT_TRUE(DecodeLastWords(small.data(), small.size(), &words));
    EXPECT_EQ("a reason of twenty bytes", words.reason);
    EXPECT_EQ(std::string(4, 'r'), words.report);
}

}  // namespace
}  // namespace qel_sim_test
