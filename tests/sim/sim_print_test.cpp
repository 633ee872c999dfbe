// The device printf writer, read back by a small reader of this test's own: core heads, slots,
// records, typed arguments, and the wrap once the slots are used up. The reader walks a region the
// way the printf analysis does: the plain walk while nothing was discarded, else from the last
// print offset to the end of the record area and then from its start, checking that the two slot
// counts add up to the records held.
#include <qel_sim/kernel.h>

#include "sim_test_support.h"

namespace qel_sim_test {
namespace {

// The bytes are the raw argument data without the padding that follows it in the record, so a
// comparison also checks the size the writer stored.
struct Arg {
    uint64_t type;
    std::vector<uint8_t> bytes;
};

struct Record {
    std::string format;
    // Taken from the print head, so it can exceed args.size() when the writer left arguments out
    // for lack of room.
    uint64_t declared = 0;
    std::vector<Arg> args;  // the ones whose head carries the tag, in order
};

// Reads a print workspace; every read is checked against its bytes.
class Reader {
public:
    // Only a reference is kept: the byte vector must outlive the reader, and later prints into it
    // show through. The records handed out own copies, so a temporary Reader is enough to fetch
    // them.
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    // Copies eight bytes in host byte order. An offset outside the buffer records a failure and
    // yields 0, so the caller carries on with that 0 instead of stopping.
    uint64_t Word(uint64_t at) const
    {
        uint64_t w = 0;
        if (at + 8 <= bytes_.size()) {
            std::memcpy(&w, bytes_.data() + at, 8);
        } else {
            ADD_FAILURE() << "word at " << at << " is outside the " << bytes_.size() << " bytes";
        }
        return w;
    }

    // The records of the region at `start`, oldest first; fails the test where the analysis would.
    std::vector<Record> Region(uint64_t start) const
    {
        // Region size and slot size come from the first region's head even when `start` is another
        // region, which relies on all blocks sharing one layout. The counters and offsets below
        // are read from the region's own head.
        uint64_t regionBytes = Word(8);
        uint64_t slot = Word(24);
        uint64_t discarded = Word(start + 16);
        uint64_t first = Word(start + 32);
        uint64_t last = Word(start + 40);
        uint64_t printed = Word(start + 48);
        // The region head takes 64 bytes; print offsets count from the first slot behind it, not
        // from the start of the region.
        uint64_t base = start + 64;
        std::vector<Record> out;
        // Until something is discarded, record k sits in slot k, so the two print offsets are not
        // needed.
        if (discarded == 0) {
            for (uint64_t k = 0; k < printed; ++k) {
                out.push_back(At(base + k * slot, base + (k + 1) * slot));
            }
            return out;
        }
        uint64_t held = printed - discarded;
        // Differing offsets are accepted only when a single record is held, and that record is
        // then read from the first slot.
        if (first != last) {
            EXPECT_EQ(1u, held) << "offsets differ after a wrap";
            out.push_back(At(base, base + slot));
            return out;
        }
        // With 1024 bytes, 256-byte slots and a last offset of 256, this gives (1024 - 256 - 64) /
        // 256 = 2 slots to the end and 256 / 256 = 1 from the start: three records held. The
        // division drops the leftover bytes that cannot hold a whole slot.
        uint64_t toEnd = (regionBytes - last - 64) / slot;
        uint64_t fromStart = last / slot;
        EXPECT_EQ(held, toEnd + fromStart) << "the two slot counts must add up to the records held";
        // The last print offset marks the oldest surviving record, so these slots must be read
        // before the ones at the start of the area to keep the result oldest first.
        for (uint64_t k = 0; k < toEnd; ++k) {
            out.push_back(At(base + last + k * slot, base + last + (k + 1) * slot));
        }
        for (uint64_t k = 0; k < fromStart; ++k) {
            out.push_back(At(base + k * slot, base + (k + 1) * slot));
        }
        return out;
    }

private:
    // Rounds up to a multiple of 32: 0 stays 0, 1 and 32 give 32, 40 gives 64. Format text and
    // argument data both take their padded size in a record.
    static uint64_t Padded(uint64_t n) { return (n + 31) / 32 * 32; }

    // One record in [at, end): the writer must keep every record inside its slot.
    Record At(uint64_t at, uint64_t end) const
    {
        Record r;
        EXPECT_EQ(0x6845u, Word(at) & 0xFFFF) << "print head magic at " << at;
        uint64_t length = Word(at + 8);
        r.declared = Word(at + 16);
        uint64_t cursor = at + 32;
        // Checked before the text is copied, since a wrong length would also put every argument
        // behind it at a wrong offset.
        if (cursor + length > end) {
            ADD_FAILURE() << "format of " << length << " bytes runs out of its slot";
            return r;
        }
        r.format.assign(reinterpret_cast<const char*>(bytes_.data() + cursor), length);
        cursor += Padded(length);
        for (uint64_t i = 0; i < r.declared; ++i) {
            // The analysis fails a record whose next declared argument has no head inside the slot;
            // only a head there without the tag ends the arguments quietly.
            if (cursor + 32 > end) {
                ADD_FAILURE() << "argument " << i << " of " << r.declared << " has no head inside its slot";
                break;
            }
            uint64_t type = Word(cursor);
            uint64_t dataBytes = Word(cursor + 8);
            if (Word(cursor + 16) != 0x111 || type > 19) {
                break;
            }
            cursor += 32;
            // Only the unpadded size is tested against the slot, because the padding carries no
            // data.
            if (cursor + dataBytes > end) {
                ADD_FAILURE() << "argument data runs out of its slot";
                break;
            }
            r.args.push_back(Arg{type, std::vector<uint8_t>(bytes_.begin() + cursor, bytes_.begin() + cursor + dataBytes)});
            cursor += Padded(dataBytes);
        }
        return r;
    }

    const std::vector<uint8_t>& bytes_;
};

// Copies the object representation, so T must be trivially copyable, and the exact type of the
// value matters: int32_t{7} gives four bytes, int64_t{7} eight.
template <class T>
std::vector<uint8_t> BytesOf(const T& value)
{
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

std::vector<std::string> Formats(const std::vector<Record>& records)
{
    std::vector<std::string> out;
    for (const Record& r : records) {
        out.push_back(r.format);
    }
    return out;
}

// Writes with the kernel SDK from the test's own thread, as block 0 of 1 unless told otherwise.
class SimPrint : public SimDevice {
protected:
    // A test may have made this thread another block, so block 0 of 1 is restored before the base
    // class tears down.
    void TearDown() override
    {
        qelSimSetHostBlock(0, 1);
        SimDevice::TearDown();
    }

    // The 0xEE fill makes bytes the writer never touched recognisable.
    std::vector<uint8_t> workspace_ = std::vector<uint8_t>(1024, 0xEE);

    // Tests call this again for each case, counting on it to start the print count afresh although
    // the workspace still holds older records.
    void Init(uint32_t slotBytes) { qel_sim::PrintInit(workspace_.data(), 1024, slotBytes); }

    // Prints `n` records "r0".."r{n-1}".
    void PrintNumbered(int n)
    {
        for (int k = 0; k < n; ++k) {
            std::string text = "r" + std::to_string(k);
            qel_sim::Printf(text.c_str());
        }
    }
};

TEST_F(SimPrint, PlainWalkReadsTheRecordsInOrder)
{
    // (1024 - 64) / 192 = 5, so the four records below do not wrap.
    Init(192);  // five slots
    qel_sim::Printf("hello\n");
    qel_sim::Printf("v=%d\n", int32_t{-2});
    qel_sim::Printf("w=%d\n", uint64_t{3});
    qel_sim::Printf("bye\n");

    Reader reader(workspace_);
    EXPECT_EQ(0x6844u, reader.Word(0));
    EXPECT_EQ(1024u, reader.Word(8)) << "region size";
    EXPECT_EQ(0u, reader.Word(16)) << "nothing discarded";
    EXPECT_EQ(192u, reader.Word(24)) << "slot size";
    EXPECT_EQ(4u, reader.Word(48)) << "print count";
    EXPECT_EQ(0u, reader.Word(56)) << "reserved";
    std::vector<Record> records = reader.Region(0);
    EXPECT_EQ((std::vector<std::string>{"hello\n", "v=%d\n", "w=%d\n", "bye\n"}), Formats(records));
    ASSERT_EQ(4u, records.size());
    ASSERT_EQ(1u, records[1].args.size());
    EXPECT_EQ(6u, records[1].args[0].type);
    EXPECT_EQ(BytesOf(int32_t{-2}), records[1].args[0].bytes);
    EXPECT_EQ(8u, records[2].args[0].type);
}

TEST_F(SimPrint, ScalarsOfAllTenTypesKeepTheirCodesAndBytes)
{
    // Print head and format take 64 bytes and ten scalars 64 each, 704 in all, so one 960-byte
    // slot holds every argument.
    Init(960);
    // The writer takes any format: the parentheses skip the compile-time check of its conversions.
    (qel_sim::Printf)("all", uint8_t{200}, int8_t{-3}, uint16_t{60000}, int16_t{-30000}, qel_sim::Half{0x3C00},
                    uint32_t{4000000000u}, int32_t{-2}, 1.5f, uint64_t{1ull << 60}, int64_t{-5});
    std::vector<Record> records = Reader(workspace_).Region(0);
    ASSERT_EQ(1u, records.size());
    const Record& r = records[0];
    EXPECT_EQ("all", r.format);
    EXPECT_EQ(10u, r.declared);
    // The number in each entry is the type code expected in the argument head. The half is
    // compared through a uint16_t holding the same bits.
    std::vector<Arg> expected = {
        {0, BytesOf(uint8_t{200})},          {1, BytesOf(int8_t{-3})},      {2, BytesOf(uint16_t{60000})},
        {3, BytesOf(int16_t{-30000})},       {4, BytesOf(uint16_t{0x3C00})}, {5, BytesOf(uint32_t{4000000000u})},
        {6, BytesOf(int32_t{-2})},           {7, BytesOf(1.5f)},            {8, BytesOf(uint64_t{1ull << 60})},
        {9, BytesOf(int64_t{-5})},
    };
    ASSERT_EQ(expected.size(), r.args.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].type, r.args[i].type) << "argument " << i;
        EXPECT_EQ(expected[i].bytes, r.args[i].bytes) << "argument " << i;
    }
}

TEST_F(SimPrint, ArraysCarryAllTheirElements)
{
    Init(480);
    const int32_t ints[] = {1, -2, 3};
    const qel_sim::Half halves[] = {{0x3C00}, {0xC000}};
    // C++ has no zero-length arrays, so one element is declared and a count of 0 is passed. The
    // argument must still appear, as a head with no data.
    const uint8_t none[] = {0};
    qel_sim::Printf("v=%d h=%f e=%d\n", qel_sim::Array(ints, 3), qel_sim::Array(halves, 2), qel_sim::Array(none, 0));
    std::vector<Record> records = Reader(workspace_).Region(0);
    ASSERT_EQ(1u, records.size());
    ASSERT_EQ(3u, records[0].args.size());
    EXPECT_EQ(6u, records[0].args[0].type);
    // Little-endian int32 values: -2 is stored as FE FF FF FF.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}), records[0].args[0].bytes);
    EXPECT_EQ(4u, records[0].args[1].type);
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x3C, 0x00, 0xC0}), records[0].args[1].bytes);
    EXPECT_EQ(std::vector<uint8_t>{}, records[0].args[2].bytes);
}

TEST_F(SimPrint, WrapKeepsTheNewestRecordsOldestFirst)
{
    // 1024-byte region, 256-byte slots: three slots.
    struct Case {
        int printed;
        uint64_t discarded;
        uint64_t offsets;  // first and last print offset once wrapped
        std::vector<std::string> read;
    };
    // With three slots, the discarded count is printed - 3 and the offset is (printed % 3) * 256:
    // ten records discard 7 and leave the offset at 256. Six records bring it back to 0, where the
    // whole walk runs to the end and nothing is read from the start.
    const std::vector<Case> cases = {
        {3, 0, 0, {"r0", "r1", "r2"}},
        {4, 1, 256, {"r1", "r2", "r3"}},
        {5, 2, 512, {"r2", "r3", "r4"}},
        {6, 3, 0, {"r3", "r4", "r5"}},
        {10, 7, 256, {"r7", "r8", "r9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("printed " + std::to_string(c.printed));
        Init(256);
        PrintNumbered(c.printed);
        Reader reader(workspace_);
        EXPECT_EQ(c.discarded, reader.Word(16));
        EXPECT_EQ(static_cast<uint64_t>(c.printed), reader.Word(48));
        // The offsets are compared only after a wrap, as the plain walk does not depend on them.
        if (c.discarded > 0) {
            EXPECT_EQ(c.offsets, reader.Word(32)) << "first print offset";
            EXPECT_EQ(c.offsets, reader.Word(40)) << "last print offset";
        }
        EXPECT_EQ(c.read, Formats(reader.Region(0)));
    }
}

TEST_F(SimPrint, ArgumentsThatDoNotFitAreLeftOutButStayDeclared)
{
    // The 32 bytes left over are just enough for the untagged head that ends the arguments, so the
    // reader stops there without a failure.
    Init(160);  // head, format and the int32 take 128 bytes: no room for the 40-byte array
    const uint8_t wide[40] = {};
    qel_sim::Printf("a=%d b=%d c=%d\n", int32_t{7}, qel_sim::Array(wide, 40), int32_t{9});
    qel_sim::Printf("next\n");
    std::vector<Record> records = Reader(workspace_).Region(0);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(3u, records[0].declared);
    ASSERT_EQ(1u, records[0].args.size()) << "the array does not fit, and the int32 behind it is left out too";
    EXPECT_EQ(BytesOf(int32_t{7}), records[0].args[0].bytes);
    EXPECT_EQ("next\n", records[1].format) << "the next record is untouched in its own slot";
}

TEST_F(SimPrint, LeftOutArgumentsLeaveRoomForTheHeadThatEndsThem)
{
    // "%d %d %d %d\n" takes 64 bytes with its print head, each int32 another 64.
    struct Case {
        uint32_t slot;
        size_t kept;
    };
    // Three arguments would fill 256 bytes exactly, but the fourth is still declared and needs 32
    // bytes for an ending head, so only two are kept; 264 is still too small. At 288 there is room
    // for three plus that head. At 320 all four fit and no ending head is needed.
    for (const Case& c : {Case{256, 2}, Case{264, 2}, Case{288, 3}, Case{320, 4}}) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        Init(c.slot);
        qel_sim::Printf("%d %d %d %d\n", int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4});
        std::vector<Record> records = Reader(workspace_).Region(0);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(4u, records[0].declared);
        ASSERT_EQ(c.kept, records[0].args.size());
        for (size_t i = 0; i < c.kept; ++i) {
            EXPECT_EQ(BytesOf(static_cast<int32_t>(i + 1)), records[0].args[i].bytes);
        }
    }
}

TEST_F(SimPrint, FormatLongerThanItsSlotIsCutToTheSlot)
{
    // A record with arguments keeps 32 bytes behind its format for an argument head.
    struct Case {
        uint32_t slot;
        bool withArgument;
        size_t formatBytes;
    };
    // The text room is the slot less the 32-byte print head, and less another 32 with an argument:
    // 160 - 32 - 32 = 96. The int32 itself needs 64 bytes, so it is left out in each of these
    // cases while staying declared.
    for (const Case& c : {Case{64, false, 32}, Case{64, true, 0}, Case{128, true, 64}, Case{160, true, 96}}) {
        SCOPED_TRACE("slot " + std::to_string(c.slot) + (c.withArgument ? " with an argument" : ""));
        Init(c.slot);
        std::string longText(100, 'x');
        if (c.withArgument) {
            qel_sim::Printf(longText.c_str(), int32_t{1});
        } else {
            qel_sim::Printf(longText.c_str());
        }
        qel_sim::Printf("b");
        std::vector<Record> records = Reader(workspace_).Region(0);
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ(std::string(c.formatBytes, 'x'), records[0].format);
        EXPECT_EQ(c.withArgument ? 1u : 0u, records[0].declared);
        EXPECT_TRUE(records[0].args.empty());
        EXPECT_EQ("b", records[1].format) << "the next record is untouched in its own slot";
    }
}

TEST_F(SimPrint, EachBlockHasItsRegionAndTheTailIsCleared)
{
    // 1000 bytes over three blocks: regions of 328 bytes, a 16-byte tail.
    for (uint32_t block = 0; block < 3; ++block) {
        // Must come before PrintInit, which picks the region from the current block index and
        // count.
        ASSERT_EQ(0, qelSimSetHostBlock(block, 3));
        qel_sim::PrintInit(workspace_.data(), 1000, 64);
        // 64-byte slots have no room for an argument: the block shows in the text.
        const std::string text = "b" + std::to_string(qel_sim::BlockIdx());
        // A different number of records per block shows up any mix-up between regions in the
        // counts as well as in the text.
        for (uint32_t k = 0; k <= block; ++k) {
            qel_sim::Printf(text.c_str());
        }
    }
    Reader reader(workspace_);
    EXPECT_EQ(328u, reader.Word(8));
    EXPECT_EQ(64u, reader.Word(24));
    EXPECT_EQ(std::vector<std::string>(1, "b0"), Formats(reader.Region(0)));
    EXPECT_EQ(std::vector<std::string>(2, "b1"), Formats(reader.Region(328)));
    EXPECT_EQ(std::vector<std::string>(3, "b2"), Formats(reader.Region(656)));
    EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(workspace_.begin() + 984, workspace_.begin() + 1000));
    // The vector has 1024 bytes but only 1000 were handed over, so the last 24 must keep their
    // fill.
    EXPECT_EQ(std::vector<uint8_t>(24, 0xEE), std::vector<uint8_t>(workspace_.begin() + 1000, workspace_.end()))
        << "nothing past the workspace is touched";
}

TEST_F(SimPrint, BadLayoutsAreRefused)
{
    struct Case {
        const char* name;
        uint32_t bytes;
        uint32_t slot;
    };
    // The last case has 100 - 64 = 36 bytes behind the region head, less than one 64-byte slot.
    for (const Case& c : {Case{"slot below a print head", 1024, 24}, Case{"slot not a multiple of 8", 1024, 36},
                          Case{"region without a slot", 100, 64}}) {
        SCOPED_TRACE(c.name);
        // gtest allows one stderr capture at a time, so each one is closed by GetCapturedStderr
        // before the next begins.
        testing::internal::CaptureStderr();
        EXPECT_EQ(QEL_SIM_ERROR_INVALID_VALUE, qelSimPrintInit(workspace_.data(), c.bytes, c.slot));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("qel_sim: PrintInit: "));
    }
    testing::internal::CaptureStderr();
    // The refused calls above must not leave a workspace in force, or this record would be
    // accepted.
    EXPECT_EQ(QEL_SIM_ERROR_INVALID_VALUE, qelSimPrintRecord("x", 1, nullptr, 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Printf before PrintInit"));
}

TEST_F(SimPrint, WorkspaceLargerThanItsAllocationIsRefused)
{
    // 1024 bytes with 64-byte slots is a valid layout in itself, so the refusal can only come from
    // the 512-byte allocation.
    void* host = HostBuffer(512);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QEL_SIM_ERROR_BAD_ADDRESS, qelSimPrintInit(host, 1024, 64));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("run past the end of h1 (512 bytes)"));
}

TEST_F(SimPrint, BlocksOfAKernelPrintIntoTheirOwnRegions)
{
    void* handle = RegisterKernels();
    const void* stub = Function(handle, "print_records");
    void* device = DeviceBuffer(4096);
    // 1024-byte regions of five 192-byte slots; a record of two int32 takes 192 bytes.
    ASSERT_EQ(0, Run(stub, 4, {Address(device), 4096, 192, 9}));
    std::vector<uint8_t> bytes(4096);
    // The reader works on host memory, so the device buffer is copied back first.
    ASSERT_EQ(0, rtMemcpy(bytes.data(), 4096, device, 4096, RT_MEMCPY_DEVICE_TO_HOST));
    Reader reader(bytes);
    for (uint32_t block = 0; block < 4; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        std::vector<Record> records = reader.Region(block * 1024);
        ASSERT_EQ(5u, records.size());
        EXPECT_EQ(4u, reader.Word(block * 1024 + 16)) << "four of nine records overwritten";
        for (size_t k = 0; k < records.size(); ++k) {
            ASSERT_EQ(2u, records[k].args.size());
            EXPECT_EQ(BytesOf(static_cast<int32_t>(block)), records[k].args[0].bytes);
            // Records 0 to 3 were overwritten, so the oldest one left carries number 4 and the
            // newest 8.
            EXPECT_EQ(BytesOf(static_cast<int32_t>(k + 4)), records[k].args[1].bytes);
        }
    }
}

TEST(SimHalf, ConversionsRoundToNearestEven)
{
    struct Case {
        float value;
        uint16_t bits;
    };
    // 65520 lies midway between 65504 and 65536 and rounds up to infinity. 1.00146484375 is midway
    // between 0x3C01 and 0x3C02 and goes up to the even one; 1.00048828125 is midway between
    // 0x3C00 and 0x3C01 and goes down. 5.9604645e-8 is the smallest subnormal, 6.1035156e-5 the
    // smallest normal value.
    for (const Case& c : {Case{0.0f, 0x0000}, Case{-0.0f, 0x8000}, Case{1.0f, 0x3C00}, Case{1.5f, 0x3E00},
                          Case{65504.0f, 0x7BFF}, Case{65520.0f, 0x7C00}, Case{1.00146484375f, 0x3C02},
                          Case{1.00048828125f, 0x3C00}, Case{5.9604645e-8f, 0x0001}, Case{1e-9f, 0x0000},
                          Case{-2.0f, 0xC000}, Case{6.1035156e-5f, 0x0400}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.bits, qel_sim::FloatToHalf(c.value).bits);
    }
    // Covers every non-negative finite half, zero and subnormals included. A float represents each
    // of them exactly, so converting back must give the same bits.
    for (uint32_t bits = 0; bits < 0x7C00; ++bits) {
        qel_sim::Half h{static_cast<uint16_t>(bits)};
        ASSERT_EQ(bits, qel_sim::FloatToHalf(qel_sim::HalfToFloat(h)).bits) << "round trip of " << bits;
    }
}

}  // namespace
}  // namespace qel_sim_test
