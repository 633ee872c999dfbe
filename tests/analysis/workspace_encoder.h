// The tests' own writer of print workspace dumps, and the harness that runs one analysis in a
// private temporary directory. The encoder lays records out the way a device does (core heads,
// slots, print heads, padded strings and argument blocks); its damage verbs break one thing at a
// time so that a test shows what is broken and what must happen.
#ifndef QEL_TESTS_ANALYSIS_WORKSPACE_ENCODER_H_
#define QEL_TESTS_ANALYSIS_WORKSPACE_ENCODER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis_printf_data.h"
#include "logging/logging.h"

namespace qel_test {

// One argument block as the device writes it: a type code, the packed elements, the tag.
struct EncodedArg {
    int64_t typeCode;
    std::vector<uint8_t> data;
    int64_t tag = qel_profiling::MAGIC_TL_TAG;
};

template <typename T>
EncodedArg Elements(int64_t typeCode, const std::vector<T>& values)
{
    EncodedArg arg{typeCode, std::vector<uint8_t>(values.size() * sizeof(T))};
    if (!values.empty()) {
        std::memcpy(arg.data.data(), values.data(), arg.data.size());
    }
    return arg;
}

inline EncodedArg Uint8s(const std::vector<uint8_t>& v) { return Elements(qel_profiling::DT_UINT8, v); }
inline EncodedArg Int8s(const std::vector<int8_t>& v) { return Elements(qel_profiling::DT_INT8, v); }
inline EncodedArg Uint16s(const std::vector<uint16_t>& v) { return Elements(qel_profiling::DT_UINT16, v); }
inline EncodedArg Int16s(const std::vector<int16_t>& v) { return Elements(qel_profiling::DT_INT16, v); }
// Raw binary16 patterns.
inline EncodedArg Halves(const std::vector<uint16_t>& v) { return Elements(qel_profiling::DT_FLOAT16, v); }
inline EncodedArg Uint32s(const std::vector<uint32_t>& v) { return Elements(qel_profiling::DT_UINT32, v); }
inline EncodedArg Int32s(const std::vector<int32_t>& v) { return Elements(qel_profiling::DT_INT32, v); }
inline EncodedArg Floats(const std::vector<float>& v) { return Elements(qel_profiling::DT_FLOAT32, v); }
inline EncodedArg Uint64s(const std::vector<uint64_t>& v) { return Elements(qel_profiling::DT_UINT64, v); }
inline EncodedArg Int64s(const std::vector<int64_t>& v) { return Elements(qel_profiling::DT_INT64, v); }

// Any bytes under any type code and tag, for heads a device would not write.
inline EncodedArg RawArg(int64_t typeCode, std::vector<uint8_t> data, int64_t tag = qel_profiling::MAGIC_TL_TAG)
{
    return EncodedArg{typeCode, std::move(data), tag};
}

using Args = std::vector<EncodedArg>;

inline size_t Padded(size_t n) { return (n + 31) / 32 * 32; }

// Head word indices of a print head and of an argument head, as the device lays them out.
constexpr int RECORD_STRING_LENGTH_WORD = 1;
constexpr int RECORD_ARGS_WORD = 2;

// A record's bytes: print head, padded format string, argument blocks.
inline std::vector<uint8_t> EncodeRecord(const std::string& format, const Args& args)
{
    auto putWord = [](std::vector<uint8_t>& out, size_t at, int64_t value) { std::memcpy(out.data() + at, &value, 8); };
    size_t size = 32 + Padded(format.size());
    for (const EncodedArg& arg : args) {
        size += 32 + Padded(arg.data.size());
    }
    std::vector<uint8_t> out(size, 0);
    putWord(out, 0, qel_profiling::MAGIC_WORD_FOR_PRINT_HEAD);
    putWord(out, 8, static_cast<int64_t>(format.size()));
    putWord(out, 16, static_cast<int64_t>(args.size()));
    std::memcpy(out.data() + 32, format.data(), format.size());
    size_t cursor = 32 + Padded(format.size());
    for (const EncodedArg& arg : args) {
        putWord(out, cursor, arg.typeCode);
        putWord(out, cursor + 8, static_cast<int64_t>(arg.data.size()));
        putWord(out, cursor + 16, arg.tag);
        if (!arg.data.empty()) {
            std::memcpy(out.data() + cursor + 32, arg.data.data(), arg.data.size());
        }
        cursor += 32 + Padded(arg.data.size());
    }
    return out;
}

// A print workspace of `cores` regions of `regionBytes` each, slots of `slotBytes`.
class WorkspaceDump {
public:
    WorkspaceDump(int cores, int64_t regionBytes, int64_t slotBytes)
        : regionBytes_(regionBytes), slotBytes_(slotBytes), bytes_(static_cast<size_t>(cores * regionBytes), 0)
    {
        for (int core = 0; core < cores; ++core) {
            SetCoreWord(core, 0, qel_profiling::MAGIC_WORD_FOR_CORE_HEAD);
            SetCoreWord(core, qel_profiling::EACH_CORE_BYTES_LENGTH_OFFSET, regionBytes);
            SetCoreWord(core, qel_profiling::SINGLE_PRINT_MAX_LENGTH_OFFSET, slotBytes);
        }
    }

    size_t RecordOffset(int core, int slot) const
    {
        return static_cast<size_t>(core * regionBytes_ + 64 + slot * slotBytes_);
    }

    // Writes a record into a slot and counts it as printed by its core.
    WorkspaceDump& AddRecord(int core, int slot, const std::string& format, const Args& args = {})
    {
        std::vector<uint8_t> record = EncodeRecord(format, args);
        Put(RecordOffset(core, slot), record);
        SetCoreWord(core, qel_profiling::PRINT_COUNT_OFFSET, CoreWord(core, qel_profiling::PRINT_COUNT_OFFSET) + 1);
        return *this;
    }
    WorkspaceDump& AddRecord(int core, int slot, const std::string& format, const EncodedArg& arg)
    {
        return AddRecord(core, slot, format, Args{arg});
    }

    // The core discarded `discarded` records (counted as printed as well) and left its print offsets
    // (byte offsets into the record area) at `first` and `last`.
    WorkspaceDump& SetDiscard(int core, int64_t discarded, int64_t first, int64_t last)
    {
        SetCoreWord(core, qel_profiling::DISCARD_PRINT_COUNT_OFFSET, discarded);
        SetCoreWord(core, qel_profiling::PRINT_COUNT_OFFSET,
                    CoreWord(core, qel_profiling::PRINT_COUNT_OFFSET) + discarded);
        SetCoreWord(core, qel_profiling::FIRST_PRINT_OFFSET_OFFSET, first);
        SetCoreWord(core, qel_profiling::LAST_PRINT_OFFSET_OFFSET, last);
        return *this;
    }

    WorkspaceDump& SetPrintCount(int core, int64_t count)
    {
        SetCoreWord(core, qel_profiling::PRINT_COUNT_OFFSET, count);
        return *this;
    }

    // Breaks the magic of the print head in a slot.
    WorkspaceDump& CorruptPrintHead(int core, int slot)
    {
        bytes_.at(RecordOffset(core, slot)) ^= 0xFF;
        return *this;
    }

    WorkspaceDump& SetCoreWord(int core, int word, int64_t value)
    {
        PutWord(static_cast<size_t>(core * regionBytes_ + word * 8), value);
        return *this;
    }
    int64_t CoreWord(int core, int word) const { return GetWord(static_cast<size_t>(core * regionBytes_ + word * 8)); }

    // Overwrites word `word` of the print head in a slot (string length, argument count).
    WorkspaceDump& SetRecordWord(int core, int slot, int word, int64_t value)
    {
        PutWord(RecordOffset(core, slot) + static_cast<size_t>(word) * 8, value);
        return *this;
    }

    // Cuts the file short or extends it with zeros.
    WorkspaceDump& Resize(size_t bytes)
    {
        bytes_.resize(bytes, 0);
        return *this;
    }

    void PutWord(size_t offset, int64_t value) { Put(offset, &value, sizeof(value)); }
    int64_t GetWord(size_t offset) const
    {
        int64_t value = 0;
        if (offset + 8 > bytes_.size()) {
            throw std::out_of_range("word outside the dump");
        }
        std::memcpy(&value, bytes_.data() + offset, sizeof(value));
        return value;
    }
    void Put(size_t offset, const std::vector<uint8_t>& data) { Put(offset, data.data(), data.size()); }
    void Put(size_t offset, const void* data, size_t size)
    {
        if (offset + size > bytes_.size()) {
            throw std::out_of_range("write outside the dump");
        }
        if (size > 0) {
            std::memcpy(bytes_.data() + offset, data, size);
        }
    }

    const std::vector<uint8_t>& Bytes() const { return bytes_; }

    // Writes the dump where the analysis of kernel `name` looks for it.
    void WriteFor(const std::string& name) const
    {
        std::ofstream out(name + "_workspace.data", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
        if (!out) {
            throw std::runtime_error("cannot write the dump");
        }
    }

private:
    int64_t regionBytes_;
    int64_t slotBytes_;
    std::vector<uint8_t> bytes_;
};

// The byte view of `bytes`, which is all the driver loads, and the two wider views GenDiffDtype
// builds from it (the reader does not need them).
inline qel_profiling::WorkspaceData ViewsOf(const std::vector<uint8_t>& bytes)
{
    qel_profiling::WorkspaceData workspace;
    workspace.uint8Data.data.reset(new unsigned char[bytes.size()]);
    workspace.uint8Data.size = static_cast<int32_t>(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(workspace.uint8Data.data.get(), bytes.data(), bytes.size());
    }
    workspace.uint16Data = qel_profiling::GenDiffDtype<unsigned char, unsigned short>(workspace.uint8Data);
    workspace.int64Data = qel_profiling::GenDiffDtype<unsigned char, long>(workspace.uint8Data);
    return workspace;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// What one analysis did: its screen text and, when it failed, the fatal text.
struct AnalysisResult {
    bool ok = false;
    std::string error;
    std::string screen;
};

inline AnalysisResult Analyse(const std::string& name, const std::string& directory, bool toScreen)
{
    AnalysisResult result;
    testing::internal::CaptureStdout();
    try {
        PrintAnalysisValue(name, directory, toScreen);
        result.ok = true;
    } catch (const dmlc::Error& e) {
        result.error = e.what();
    }
    result.screen = testing::internal::GetCapturedStdout();
    return result;
}

// Writes `dump` for kernel "k" and analyses it to the screen only.
inline AnalysisResult AnalyseToScreen(const WorkspaceDump& dump)
{
    dump.WriteFor("k");
    return Analyse("k", "null", true);
}

// Names a parameterised case after its `name` member.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// Each test runs in its own empty temporary directory, entered for the test and removed after it.
class TempDirTest : public testing::Test {
protected:
    void SetUp() override
    {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "qel_analysis_XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        dir_ = buffer.data();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

}  // namespace qel_test

#endif  // QEL_TESTS_ANALYSIS_WORKSPACE_ENCODER_H_
