// Units of the qel command: the kernel-object reader on a handcrafted object, the element
// decoding that comparisons and displays rest on, and the opening of the files qel reads.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dtype.h"
#include "input_file.h"
#include "kernel_object.h"
#include "qel_profiling.h"

namespace {

// Reads a file of the fuzz corpus, whose folder the build passes in as QEL_FUZZ_CORPUS. A file
// that cannot be opened gives an empty vector without an error here, so callers learn of it from
// Parse.
std::vector<uint8_t> ReadFixture(const std::string& name)
{
    std::ifstream in(std::string(QEL_FUZZ_CORPUS) + "/kernel_object/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks up a kernel and its exported parameter count in the dynamic symbols, then follows the
// count's address to its value.
TEST(ElfImage, FindsTheFunctionAndReadsTheParameterCount)
{
    qel_tool::ElfImage elf;
    std::string why;
    ASSERT_TRUE(elf.Parse(ReadFixture("param_count_add.o"), &why)) << why;
    EXPECT_EQ(elf.type(), qel_tool::ELF_TYPE_SHARED);
    EXPECT_EQ(elf.machine(), qel_tool::ELF_MACHINE_X86_64);
    const auto function = elf.FindDynamic("add");
    ASSERT_TRUE(function.has_value());
    // In the ELF standard, symbol type 2 is a function (STT_FUNC).
    EXPECT_EQ(function->type, 2);
    const auto count = elf.FindDynamic("qel_sim_param_count_add");
    ASSERT_TRUE(count.has_value());
    // The symbol's value is an address, not the count itself; ReadU32 finds the section that holds
    // the address and reads 4 bytes there. It returns an optional, so an unreadable address fails
    // this comparison too.
    EXPECT_EQ(elf.ReadU32(count->value), 4u);
    EXPECT_FALSE(elf.FindDynamic("sub").has_value());
    // An address that no section holds, or whose 4 bytes run past its section.
    EXPECT_FALSE(elf.ReadU32(0x3000).has_value());
    // The constant ends its section, so a read that starts one byte later has only three bytes
    // left.
    EXPECT_FALSE(elf.ReadU32(count->value + 1).has_value());
}

TEST(ElfImage, RefusesWhatIsNotA64BitLittleEndianObject)
{
    std::vector<uint8_t> bytes = ReadFixture("param_count_add.o");
    struct Row {
        size_t offset;
        uint8_t value;
        const char* why;
    };
    // Offsets into the 64-bit ELF header: 0 is the first magic byte, 4 the class (1 means 32-bit),
    // 5 the byte order (2 means big-endian) and 58 the low byte of the section header entry size,
    // which should be 64.
    for (const Row& row : {Row{0, 'X', "not an ELF file"}, Row{4, 1, "not a 64-bit ELF file"},
                           Row{5, 2, "not a little-endian ELF file"}, Row{58, 32, "section headers lie outside"}}) {
        // A fresh copy for each row keeps the earlier row's change out, so one byte alone causes
        // each refusal.
        std::vector<uint8_t> broken = bytes;
        broken[row.offset] = row.value;
        qel_tool::ElfImage elf;
        std::string why;
        EXPECT_FALSE(elf.Parse(broken, &why)) << row.why;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
    qel_tool::ElfImage elf;
    std::string why;
    // 40 bytes keep the identification bytes intact but fall short of the 64-byte header, so only
    // the length check can refuse them.
    EXPECT_FALSE(elf.Parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40), &why));
    EXPECT_EQ(why, "ELF header cut short");
}

// A double holds each half value exactly, so the comparisons need no tolerance. The rows cover the
// edges of the format: the step after 1, the largest finite value, the smallest and largest
// subnormals, and both infinities.
TEST(Dtype, Float16DecodesExactly)
{
    struct Row {
        uint16_t bits;
        double value;
    };
    for (const Row& row :
         {Row{0x3C00, 1.0}, Row{0x3C01, 1.0009765625}, Row{0x7BFF, 65504.0}, Row{0x0001, std::ldexp(1.0, -24)},
          Row{0x03FF, 1023 * std::ldexp(1.0, -24)}, Row{0xC000, -2.0}, Row{0x7C00, INFINITY}, Row{0xFC00, -INFINITY}}) {
        EXPECT_EQ(qel_tool::HalfToDouble(row.bits), row.value) << std::hex << row.bits;
    }
    // NaN is unequal to itself and -0 equals 0, so neither can be a row in the table above; they
    // are tested by property.
    EXPECT_TRUE(std::isnan(qel_tool::HalfToDouble(0x7E00)));
    EXPECT_TRUE(std::signbit(qel_tool::HalfToDouble(0x8000)));
}

TEST(Dtype, ValuesShowInTheFewestDigitsThatNameThem)
{
    // FindDtype accepts a name or a code in decimal, and returns null for anything else. The
    // results are dereferenced unchecked here because these types are known to exist.
    const qel_tool::Dtype& half = *qel_tool::FindDtype("float16");
    const qel_tool::Dtype& single = *qel_tool::FindDtype("9");
    // Takes the bytes in memory order, low byte first, and runs them through the same decode and
    // format steps as a display.
    const auto show = [](const qel_tool::Dtype& d, std::vector<uint8_t> bytes) {
        return qel_tool::FormatValue(d, qel_tool::Decode(d, bytes.data()));
    };
    EXPECT_EQ(show(half, {0x01, 0x3C}), "1.001");
    // 0x3555 is 0.333251953125. Three digits would not do, as 0.333 lies closer to the neighbour
    // 0x3554 (0.3330078125), so four are shown.
    EXPECT_EQ(show(half, {0x55, 0x35}), "0.3333");
    EXPECT_EQ(show(half, {0xFF, 0x7B}), "65504");
    // The float nearest to 0.1 shows as 0.1, not as the longer decimal it really holds.
    EXPECT_EQ(show(single, {0xCD, 0xCC, 0xCC, 0x3D}), "0.1");
    EXPECT_EQ(show(*qel_tool::FindDtype("int16"), {0x00, 0x80}), "-32768");
    EXPECT_EQ(show(*qel_tool::FindDtype("uint64"), std::vector<uint8_t>(8, 0xFF)), "18446744073709551615");
    EXPECT_EQ(qel_tool::FindDtype("complex64"), nullptr);
}

TEST(Dtype, RangesOfScalars)
{
    EXPECT_TRUE(qel_tool::FitsUnsigned(*qel_tool::FindDtype("uint8"), 255));
    EXPECT_FALSE(qel_tool::FitsUnsigned(*qel_tool::FindDtype("uint8"), 256));
    EXPECT_TRUE(qel_tool::FitsSigned(*qel_tool::FindDtype("int8"), -128));
    EXPECT_FALSE(qel_tool::FitsSigned(*qel_tool::FindDtype("int8"), 128));
    EXPECT_TRUE(qel_tool::FitsFloat(*qel_tool::FindDtype("float16"), -65504));
    // The limit is the largest finite value, 65504, without regard to rounding: 65505 is refused
    // although it would round to 65504.
    EXPECT_FALSE(qel_tool::FitsFloat(*qel_tool::FindDtype("float16"), 65505));
    EXPECT_FALSE(qel_tool::FitsFloat(*qel_tool::FindDtype("float32"), 1e39));
}

// qel's element types are the library's (QelDtypeTable), each decoded as its kind and size say.
TEST(Dtype, KnowsEveryElementTypeOfTheLibrarysTable)
{
    // The loop runs over the library's table, so an element type added there and not in qel fails
    // this test.
    const nlohmann::json types = nlohmann::json::parse(QelDtypeTable()).at("dtypes");
    std::string names;
    for (const nlohmann::json& t : types) {
        const std::string name = t.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const uint32_t code = t.at("code").get<uint32_t>();
        const qel_tool::Dtype* d = qel_tool::FindDtype(name);
        ASSERT_NE(d, nullptr);
        // Name, decimal text and numeric code must all lead to the same entry, hence the
        // comparison of pointers and not of contents.
        EXPECT_EQ(qel_tool::FindDtype(std::to_string(code)), d);
        EXPECT_EQ(qel_tool::DtypeByCode(code), d);
        EXPECT_EQ(d->code, code);
        EXPECT_EQ(d->bytes, t.at("bytes").get<uint32_t>());
        EXPECT_EQ(d->npy, t.at("typestr").get<std::string>());
        const std::string kind = t.at("kind").get<std::string>();
        // A kind other than "uint" and "int" counts as a float.
        const qel_tool::DtypeClass cls = kind == "uint"  ? qel_tool::DtypeClass::Unsigned
                                         : kind == "int" ? qel_tool::DtypeClass::Signed
                                                         : qel_tool::DtypeClass::Float;
        EXPECT_EQ(d->cls, cls);
        EXPECT_EQ(d->format != qel_tool::FloatFormat::None, t.at("float").get<bool>());
        // Every bit set: the largest unsigned value, -1, or a float NaN; no bit set: zero.
        const std::vector<uint8_t> ones(d->bytes, 0xFF);
        const std::vector<uint8_t> zeros(d->bytes, 0);
        const qel_tool::Value all = qel_tool::Decode(*d, ones.data());
        switch (cls) {
            case qel_tool::DtypeClass::Unsigned:
                // Shifting a 64-bit value by 64 is undefined, so 8-byte types take UINT64_MAX
                // directly. For one byte the formula gives 256 - 1 = 255.
                EXPECT_EQ(all.u, d->bytes == 8 ? UINT64_MAX : (uint64_t{1} << (8 * d->bytes)) - 1);
                break;
            case qel_tool::DtypeClass::Signed:
                EXPECT_EQ(all.i, -1);
                break;
            case qel_tool::DtypeClass::Float:
                EXPECT_TRUE(std::isnan(all.f));
                EXPECT_TRUE(qel_tool::FitsFloat(*d, t.at("float_max").get<double>()));
                // For a type as wide as double, 1.001 times the maximum overflows to infinity,
                // leaving no finite value above the range to try.
                if (std::isfinite(t.at("float_max").get<double>() * 1.001)) {
                    EXPECT_FALSE(qel_tool::FitsFloat(*d, t.at("float_max").get<double>() * 1.001));
                }
                break;
        }
        EXPECT_EQ(qel_tool::FormatValue(*d, qel_tool::Decode(*d, zeros.data())), "0");
        names += (names.empty() ? "" : ", ") + name;
    }
    // The list follows the table's order and separator, since names was gathered in the same loop.
    EXPECT_EQ(qel_tool::DtypeNameList(), names);
    // Codes run from 0 without gaps, so the last is the table's size less one and the size itself
    // is the first unknown code.
    EXPECT_EQ(qel_tool::DtypeCodeRange(), "0-" + std::to_string(types.size() - 1));
    EXPECT_EQ(qel_tool::DtypeByCode(static_cast<uint32_t>(types.size())), nullptr);
}

// What qel is given to read, in a private folder: a regular file and a link to one are read,
// anything else is refused with its path and what it is, at once (a FIFO without a writer would
// otherwise hold the open or the read for good).
TEST(InputFile, ReadsRegularFilesOnlyAndNeverWaits)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folderName[] = "/tmp/qel_input_file_XXXXXX";
    ASSERT_NE(mkdtemp(folderName), nullptr);
    const std::string folder = folderName;
    const auto at = [&folder](const char* name) { return folder + "/" + name; };
    // The unnamed stream closes at the end of the statement, so the 8 bytes are in the file before
    // anything reads it.
    std::ofstream(at("data.bin"), std::ios::binary) << "12345678";
    // A relative link target resolves from the link's own folder, so the link works whatever the
    // current directory is.
    std::filesystem::create_symlink("data.bin", at("link.bin"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("fifo", at("link-to-fifo"));
    std::filesystem::create_directory(at("dir"));
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, at("sock").c_str(), sizeof(address.sun_path) - 1);
    // Binding is what creates the socket's entry in the folder; nothing has to listen or connect.
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    struct Row {
        std::string path;
        std::string refusal;  // "" when read
    };
    // Links are judged by what they lead to: the one to the file is read, the one to the FIFO is
    // refused under the link's own path.
    for (const Row& row : {Row{at("data.bin"), ""}, Row{at("link.bin"), ""},
                           Row{at("fifo"), at("fifo") + " is a FIFO, not a regular file"},
                           Row{at("link-to-fifo"), at("link-to-fifo") + " is a FIFO, not a regular file"},
                           Row{at("dir"), at("dir") + " is a directory, not a regular file"},
                           Row{at("sock"), at("sock") + " is a socket, not a regular file"},
                           Row{"/dev/null", "/dev/null is a character device, not a regular file"},
                           Row{at("missing"), at("missing") + " does not exist"}}) {
        SCOPED_TRACE(row.path);
        qel_tool::InputFile file;
        std::string why;
        EXPECT_EQ(file.Open(row.path, &why), row.refusal.empty());
        EXPECT_EQ(why, row.refusal);
        // NotRegular gives the same reason without the path, so the path and the space after it
        // are cut from the expected text; an empty result means the file can be read.
        EXPECT_EQ(qel_tool::NotRegular(row.path),
                  row.refusal.empty() ? "" : row.refusal.substr(row.path.size() + 1));
        if (row.refusal.empty()) {
            char bytes[8] = {};
            EXPECT_EQ(file.Size(), 8u);
            EXPECT_TRUE(file.ReadExactly(bytes, sizeof(bytes)));
            EXPECT_EQ(std::string(bytes, sizeof(bytes)), "12345678");
            // Reads continue where the last one ended. All 8 bytes are used up, so one more must
            // fail instead of returning a short read.
            EXPECT_FALSE(file.ReadExactly(bytes, 1)) << "read past the end";
        }
    }
    std::string whole;
    std::string why;
    EXPECT_TRUE(qel_tool::ReadWholeFile(at("link.bin"), &whole, &why)) << why;
    EXPECT_EQ(whole, "12345678");
    // ReadWholeFile refuses with the same words as Open, and returns at once though the FIFO has
    // no writer.
    EXPECT_FALSE(qel_tool::ReadWholeFile(at("fifo"), &whole, &why));
    EXPECT_EQ(why, at("fifo") + " is a FIFO, not a regular file");
    close(sock);
    // Removes the links themselves and does not follow them.
    std::filesystem::remove_all(folder);
}

}  // namespace
