// The kernel descriptor reader and the kernel object loader, on descriptor and object files written
// into the test's own directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "layer.h"
#include "layer_test_util.h"

namespace {

using layer_test::FailureOf;
using qel_profiling::Kernel;

// Each helper writes its text to k.json, replacing the previous one, and runs ParseJson on it,
// which fills the returned Kernel and sizes_. Parse does not clear sizes_; Workspaces and
// ParseError do, so one test can call them repeatedly without seeing earlier sizes.
class KernelDescriptor : public layer_test::LayerTest {
protected:
    // Reads `text` as the descriptor k.json with the bin directory ./kernel_meta/.
    Kernel Parse(const std::string& text)
    {
        qel_test::WriteFile("k.json", text);
        Kernel kernel("k.json");
        qel_profiling::ParseJson(kernel, "./kernel_meta/", sizes_);
        return kernel;
    }
    // The workspace sizes read from a descriptor that holds `block` after one key line.
    std::vector<uint32_t> Workspaces(const std::string& block)
    {
        sizes_.clear();
        // The closing brace is added directly after the block, so a block has to end with its own
        // newline to keep the brace on a separate line.
        Parse("{\n    \"kernelName\": \"add\",\n" + block + "}\n");
        return sizes_;
    }
    // The fatal message of parsing `text`, "" when it parses.
    std::string ParseError(const std::string& text)
    {
        sizes_.clear();
        return FailureOf([&] { Parse(text); });
    }
    std::vector<uint32_t> sizes_;
};

TEST_F(KernelDescriptor, ReadsEveryKey)
{
    const Kernel kernel = Parse(R"({
    "binFileName": "add",
    "binFileSuffix": ".o",
    "blockDim": 8,
    "coreType": "VectorCore",
    "intercoreSync": 1,
    "kernelName": "add_kernel",
    "magic": "RT_DEV_BINARY_MAGIC_ELF_AIVEC",
    "taskRation": "1:2",
    "unknownKey": "ignored"
}
)");
    // The path is joined from the bin directory, binFileName and binFileSuffix; the directory
    // already ends in a slash.
    EXPECT_EQ(kernel.binFilePath_, "./kernel_meta/add.o");
    EXPECT_EQ(kernel.blockDim_, 8u);
    EXPECT_EQ(kernel.coreType_, "VectorCore");
    EXPECT_EQ(kernel.intercoreSync_, 1u);
    EXPECT_EQ(kernel.kernelName_, "add_kernel");
    EXPECT_EQ(kernel.magic_, "RT_DEV_BINARY_MAGIC_ELF_AIVEC");
    EXPECT_EQ(kernel.taskRation_, "1:2");
    // Without a workspace block no size is reported, and the unknown key does no harm.
    EXPECT_TRUE(sizes_.empty());
}

TEST_F(KernelDescriptor, KeyLinesAreReadWithoutWhitespace)
{
    struct Case {
        const char* line;
        const char* kernelName;
    };
    // Blanks are dropped even inside a quoted value, so "add kernel" reads as addkernel. The value
    // ends at the first comma, quoted or not: "a,b" leaves a and its opening quote, which stays
    // because its partner is cut off. When a key is repeated, the later line wins.
    const Case cases[] = {
        {"\"kernelName\": \"add kernel\"", "addkernel"},
        {"\t \"kernelName\" :\"x\"", "x"},
        {"{\"kernelName\": \"x\"", ""},    // a brace before the key: the key never matches
        {"\"kernelName\": \"a,b\"", "\"a"},
        {"\"kernelName\": \"first\"\n\"kernelName\": \"second\"", "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Parse(std::string(c.line) + "\n").kernelName_, c.kernelName);
    }
}

TEST_F(KernelDescriptor, ObjectPathIsDirectoryNameAndSuffixInThatOrder)
{
    // The name key sets the path to directory plus name, and the suffix key appends to whatever is
    // there. With the suffix first, ".o" is overwritten by the name and lost; with no name, the
    // path is the suffix alone, without the directory.
    EXPECT_EQ(Parse("\"binFileName\": \"add\",\n\"binFileSuffix\": \".o\",\n").binFilePath_, "./kernel_meta/add.o");
    EXPECT_EQ(Parse("\"binFileSuffix\": \".o\",\n\"binFileName\": \"add\",\n").binFilePath_, "./kernel_meta/add");
    EXPECT_EQ(Parse("\"binFileSuffix\": \".o\",\n").binFilePath_, ".o");
}

TEST_F(KernelDescriptor, MissingKeysKeepTheConstructedValues)
{
    const Kernel kernel = Parse("{\n}\n");
    EXPECT_EQ(kernel.jsonFilePath_, "k.json");
    EXPECT_EQ(kernel.blockDim_, 0u);
    EXPECT_EQ(kernel.intercoreSync_, 0u);
    EXPECT_TRUE(kernel.magic_.empty());
    // A descriptor without a magic key still gets a usable number, because GetMagic maps the empty
    // name to its default.
    EXPECT_EQ(qel_profiling::GetMagic(kernel.magic_), 0x43554245u);
    EXPECT_EQ(kernel.binHandle_, nullptr);
    EXPECT_EQ(kernel.binSize_, 0u);
}

TEST_F(KernelDescriptor, SignedNumbersReadAsAStreamReadsThem)
{
    // A plus sign is accepted, and -0 is read as 0 rather than refused as negative; the refused
    // negatives are in BrokenWorkspaceBlocksAreRefused.
    const Kernel kernel = Parse("{\n\"blockDim\": +4,\n\"intercoreSync\": -0,\n}\n");
    EXPECT_EQ(kernel.blockDim_, 4u);
    EXPECT_EQ(kernel.intercoreSync_, 0u);
    EXPECT_EQ(Workspaces("\"workspace\": {\n\"num\": +1,\n\"size\": +64\n},\n"), (std::vector<uint32_t>{64}));
}

TEST_F(KernelDescriptor, WorkspaceBlockForms)
{
    struct Case {
        const char* name;
        std::string block;
        std::vector<uint32_t> sizes;
    };
    // One size is read per line, up to the first comma: the lines "32, 64" and "128" give 32 and
    // 128, and 64 is dropped. A single size may stand on the key's line without brackets. Only the
    // first workspace block counts, so the second one's 32 never appears.
    const Case cases[] = {
        {"list of two", "\"workspace\": {\n  \"num\": 2,\n  \"size\": [\n    1024,\n    2048\n  ]\n},\n", {1024, 2048}},
        {"single line", "\"workspace\": {\n  \"num\": 1,\n  \"size\": 4096\n},\n", {4096}},
        {"count 1, bracket without blank", "\"workspace\": {\n  \"num\": 1,\n  \"size\":[\n    512\n  ]\n},\n", {512}},
        {"count 0", "\"workspace\": {\n  \"num\": 0,\n  \"size\": [\n  ]\n},\n", {}},
        {"two sizes on one line", "\"workspace\": {\n\"num\": 2,\n\"size\": [\n32, 64\n128\n]\n},\n", {32, 128}},
        {"second block skipped",
         "\"workspace\": {\n\"num\": 1,\n\"size\": 16\n},\n\"workspace\": {\n\"num\": 1,\n\"size\": 32\n},\n", {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Workspaces(c.block), c.sizes);
    }
}

TEST_F(KernelDescriptor, LastListEntryIsLoggedOnce)
{
    const std::string log = layer_test::StderrOf(
        [&] { Workspaces("\"workspace\": {\n  \"num\": 2,\n  \"size\": [\n    1024,\n    2048\n  ]\n},\n"); });
    const size_t first = log.find("to last workspace.");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from just behind the first hit shows that the message is not repeated for
    // the other entry.
    EXPECT_EQ(log.find("to last workspace.", first + 1), std::string::npos) << log;
    // The log names the descriptor by its full path, although ParseJson was given the relative
    // k.json.
    EXPECT_NE(log.find("parse json success: " + WorkDir() + "/k.json"), std::string::npos) << log;
}

TEST_F(KernelDescriptor, BrokenWorkspaceBlocksAreRefused)
{
    // The "cannot find workspace number" text also covers a block whose count is present but whose
    // size key is not, as with "dims" or "count". A zero is refused at any place in the list, here
    // also as the second entry. With a count of 3, a file that ends after two sizes is refused
    // instead of giving a shorter list.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"\"workspace\": {\n\"num\": 1,\n\"dims\": [\n", "json error, cannot find workspace number!"},
        {"\"workspace\": {\n\"num\": 1,\n\"count\": 4\n", "json error, cannot find workspace number!"},
        {"\"kernelName\": \"add\",\n\"workspace\": {", "json error, cannot find workspace number!"},
        {"\"workspace\": {\n\"num\": 1,\n\"size\": [\n8\n]\n", "json error, get zero workspace size!"},
        {"\"workspace\": {\n\"num\": 1,\n\"size\": 0\n", "json error, get zero workspace size!"},
        {"\"workspace\": {\n\"num\": 2,\n\"size\": [\n8,\n0\n]\n", "json error, get zero workspace size!"},
        {"\"workspace\": {\n\"num\": 3,\n\"size\": [\n8,\n16", "json error, not enough workspace is defined!"},
        // A sign reads "-1" as 4294967295: a 4 GiB workspace that no descriptor means.
        {"\"workspace\": {\n\"num\": 1,\n\"size\": -1\n", "json error, get negative workspace size: -1"},
        {"\"workspace\": {\n\"num\": 2,\n\"size\": [\n8,\n-16\n]\n", "json error, get negative workspace size: -16"},
        // A switch that a negative text would turn on.
        {"\"intercoreSync\": -1,\n", "json error, intercoreSync is negative: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseError(c.text), c.message);
    }
}

// A list block of `count` sizes 1, 2, ... count.
std::string ListBlock(int count)
{
    std::string block = "\"workspace\": {\n\"num\": " + std::to_string(count) + ",\n\"size\": [\n";
    for (int i = 1; i <= count; ++i) {
        // The last size has no comma, as in a well-formed list: a count of 2 gives the lines "1,"
        // and "2".
        block += std::to_string(i) + (i < count ? ",\n" : "\n");
    }
    return block + "]\n},\n";
}

TEST_F(KernelDescriptor, WorkspaceCountLimitIs127)
{
    // The sizes equal their positions, so the length with the first and last entries shows that
    // the list was read to its end.
    const std::vector<uint32_t> sizes = Workspaces(ListBlock(127));
    ASSERT_EQ(sizes.size(), 127u);
    EXPECT_EQ(sizes.front(), 1u);
    EXPECT_EQ(sizes.back(), 127u);
    // The same well-formed block with one more entry fails, so the count alone causes the refusal.
    EXPECT_EQ(ParseError(ListBlock(128)), "json error, get 128 more numWorkspace!");
    EXPECT_TRUE(qel_profiling::InspectRunState().IsClean());
}

TEST_F(KernelDescriptor, UnreadableDescriptorsAreRefused)
{
    Kernel missing("./kernel_meta/none.json");
    EXPECT_EQ(FailureOf([&] { qel_profiling::ParseJson(missing, "./kernel_meta/", sizes_); }),
              "json file does not exist: ./kernel_meta/none.json");
    // A directory passes the existence check but cannot be opened as a descriptor, so it reaches
    // the second message.
    ASSERT_EQ(mkdir("dir.json", 0755), 0);
    Kernel directory("dir.json");
    EXPECT_EQ(FailureOf([&] { qel_profiling::ParseJson(directory, "", sizes_); }), "json file open failed.");
}

TEST(KernelMagic, NamesMapToTheirNumbers)
{
    // Names are compared whole and with case: the lower-case spelling and the shorter
    // RT_DEV_BINARY_MAGIC_ELF both fall back to 0x43554245, the number of the empty name.
    const struct {
        const char* name;
        uint32_t magic;
    } cases[] = {
        {"RT_DEV_BINARY_MAGIC_ELF_AIVEC", 0x41415246u},  {"FFTS_BINARY_MAGIC_ELF_MIX_AIC", 0x41415246u},
        {"RT_DEV_BINARY_MAGIC_ELF_AICUBE", 0x41494343u}, {"FFTS_BINARY_MAGIC_ELF_MIX_AIV", 0x41494343u},
        {"rt_dev_binary_magic_elf_aivec", 0x43554245u},  {"RT_DEV_BINARY_MAGIC_ELF", 0x43554245u},
        {"", 0x43554245u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qel_profiling::GetMagic(c.name), c.magic) << c.name;
    }
}

// All Load calls of one test share kernel_, and Load replaces only the path. After a refused load,
// the size and buffer therefore should not be taken as belonging to the new path.
class KernelObject : public layer_test::LayerTest {
protected:
    // Loads the object at path into a fresh kernel; returns the fatal message or "".
    std::string Load(const std::string& path)
    {
        kernel_.binFilePath_ = path;
        return FailureOf([&] { qel_profiling::ReadBinFile(kernel_); });
    }
    Kernel kernel_{"k.json"};
};

TEST_F(KernelObject, LoadsTheWholeFile)
{
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // As 31 is odd, every run of 256 bytes holds each byte value once. The zero bytes among
        // them would expose a loader that treats the object as text and stops early.
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    qel_test::WriteFile("kernel_meta/add.o", bytes);
    std::string log;
    // The result is checked inside the captured call, so the log of this one load can be examined
    // afterwards.
    log = layer_test::StderrOf([&] { EXPECT_EQ(Load("./kernel_meta/add.o"), ""); });
    EXPECT_EQ(kernel_.binSize_, 4096u);
    EXPECT_EQ(std::string(kernel_.binBuffer_.begin(), kernel_.binBuffer_.end()), bytes);
    EXPECT_NE(log.find("file:./kernel_meta/add.o open successfully!"), std::string::npos) << log;
    EXPECT_NE(log.find("file:./kernel_meta/add.o read succ, size is 4096\n"), std::string::npos) << log;
}

TEST_F(KernelObject, SizeLimitIsOneByteTo32MiB)
{
    // 33554432 is 32 * 1024 * 1024 and still loads; one byte more is refused, with the same
    // message as an empty file.
    qel_test::WriteFile("max.o", std::string(33554432, 'x'));
    EXPECT_EQ(Load("max.o"), "");
    EXPECT_EQ(kernel_.binSize_, 33554432u);
    qel_test::WriteFile("over.o", std::string(33554433, 'x'));
    EXPECT_EQ(Load("over.o"), "file size too large or less then 0!");
    qel_test::WriteFile("empty.o", "");
    EXPECT_EQ(Load("empty.o"), "file size too large or less then 0!");
}

TEST_F(KernelObject, MissingOrUnopenableObjectsAreRefused)
{
    EXPECT_EQ(Load("./kernel_meta/add.o"), "file:./kernel_meta/add.o does not exist!");
    // The directory exists, so it gets past the existence check and fails at the open, with a
    // different message from the missing file above.
    ASSERT_EQ(mkdir("dir.o", 0755), 0);
    EXPECT_EQ(Load("dir.o"), "file:dir.o open failed!");
    EXPECT_TRUE(qel_profiling::InspectRunState().IsClean());
}

TEST_F(KernelObject, ShortReadIsRefusedInsteadOfLoadingZeros)
{
    // A sysfs attribute claims 4096 bytes but reads only its few bytes of text.
    const std::string attribute = "/sys/devices/system/cpu/online";
    struct stat info = {};
    // The test needs a file whose reported size is larger than its content. Where this attribute
    // is absent or reports another size, the test is skipped rather than failed.
    if (stat(attribute.c_str(), &info) != 0 || info.st_size != 4096) {
        GTEST_SKIP() << attribute << " is not a 4096-byte sysfs attribute here";
    }
    // The link gives the attribute a short name in the test directory; stat follows it and still
    // reports 4096 bytes.
    ASSERT_EQ(symlink(attribute.c_str(), "short.o"), 0);
    const std::string message = Load("short.o");
    // The number of bytes read depends on the machine's processor list, so the text before and
    // after it is checked separately.
    EXPECT_EQ(message.rfind("file:short.o read failed, got ", 0), 0u) << message;
    EXPECT_NE(message.find(" of 4096 bytes!"), std::string::npos) << message;
    EXPECT_TRUE(qel_profiling::InspectRunState().IsClean());
}

}  // namespace
