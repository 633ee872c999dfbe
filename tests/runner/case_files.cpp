// Builders for the files of a test case (see case_files.h).
#include "case_files.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace qel_test {
namespace {

// One "key": [ ... ] list, items one per line, the last without a comma.
void WriteList(std::ostringstream& out, const std::string& key, const std::vector<std::string>& items, bool last)
{
    // The reader takes one item per line, hence the line breaks. An empty list still gets its
    // opening and closing lines.
    out << "        \"" << key << "\": [\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out << "            " << items[i] << (i + 1 < items.size() ? ",\n" : "\n");
    }
    out << "        ]" << (last ? "\n" : ",\n");
}

}  // namespace

// Adds the quotes around the path, so callers pass it bare. Inputs keep the order of the calls,
// whether tensors or scalars.
CaseCfg& CaseCfg::Tensor(const std::string& path, uint32_t size, uint32_t type, uint32_t dtype)
{
    inputs_.push_back({type, dtype, size, "\"" + path + "\""});
    return *this;
}

// The value goes into the text unquoted and unchecked, so a test can write malformed ones. The
// size is written as 0.
CaseCfg& CaseCfg::Scalar(uint32_t dtype, const std::string& value, uint32_t type)
{
    inputs_.push_back({type, dtype, 0, value});
    return *this;
}

CaseCfg& CaseCfg::Output(uint32_t size, const std::string& path)
{
    outputs_.emplace_back(size, "\"" + path + "\"");
    return *this;
}

// Flags are written after both sections, in the order they were added; the value is raw text, so a
// string needs its own quotes.
CaseCfg& CaseCfg::Flag(const std::string& key, const std::string& value)
{
    tail_.push_back("    \"" + key + "\": " + value);
    return *this;
}

// Adds the list as a single part of several lines, placed before the sections or after them. Text
// supplies the comma that follows it.
CaseCfg& CaseCfg::InitList(const std::vector<uint32_t>& flags, bool beforeSections)
{
    std::string text = "    \"output_need_init_list\": [\n";
    for (size_t i = 0; i < flags.size(); ++i) {
        text += "        " + std::to_string(flags[i]) + (i + 1 < flags.size() ? ",\n" : "\n");
    }
    (beforeSections ? head_ : tail_).push_back(text + "    ]");
    return *this;
}

CaseCfg& CaseCfg::OutputsFirst()
{
    outputsFirst_ = true;
    return *this;
}

// Turns the inputs from rows into columns: item i of all four lists belongs to input i. The
// closing brace has no line break after it, because Text decides whether a comma comes first.
std::string CaseCfg::InputsSection() const
{
    std::vector<std::string> types, dtypes, sizes, data;
    for (const Input& in : inputs_) {
        types.push_back(std::to_string(in.type));
        dtypes.push_back(std::to_string(in.dtype));
        sizes.push_back(std::to_string(in.size));
        data.push_back(in.data);
    }
    std::ostringstream out;
    out << "    \"inputs\": {\n";
    out << "        \"num\": " << inputs_.size() << ",\n";
    WriteList(out, "type", types, false);
    WriteList(out, "dtype", dtypes, false);
    WriteList(out, "size", sizes, false);
    WriteList(out, "data", data, true);
    out << "    }";
    return out.str();
}

std::string CaseCfg::OutputsSection() const
{
    std::vector<std::string> sizes, files;
    for (const auto& output : outputs_) {
        sizes.push_back(std::to_string(output.first));
        files.push_back(output.second);
    }
    std::ostringstream out;
    out << "    \"outputs\": {\n";
    out << "        \"num\": " << outputs_.size() << ",\n";
    WriteList(out, "size", sizes, false);
    WriteList(out, "data", files, true);
    out << "    }";
    return out.str();
}

// Joins the parts in the order head, two sections, tail, with a comma after each but the last. It
// works on a copy of head_, so the builder is unchanged and can be extended and written again.
std::string CaseCfg::Text() const
{
    std::vector<std::string> parts = head_;
    if (outputsFirst_) {
        parts.insert(parts.end(), {OutputsSection(), InputsSection()});
    } else {
        parts.insert(parts.end(), {InputsSection(), OutputsSection()});
    }
    parts.insert(parts.end(), tail_.begin(), tail_.end());
    std::string text = "{\n";
    for (size_t i = 0; i < parts.size(); ++i) {
        text += parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
    }
    return text + "}\n";
}

// Changes only the first match at or after the start of `after`, which may lie inside `after`
// itself. With "size" as `after`, a "4" in an earlier list is passed over. If nothing matches, the
// test is marked as failed and the text comes back unchanged.
std::string Replace(const std::string& text, const std::string& from, const std::string& to, const std::string& after)
{
    size_t start = after.empty() ? 0 : text.find(after);
    size_t at = start == std::string::npos ? std::string::npos : text.find(from, start);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << from << "' after '" << after << "' in:\n" << text;
        return text;
    }
    return text.substr(0, at) + to + text.substr(at + from.size());
}

namespace {
// Records the failure but does not stop the test, so callers must handle npos themselves.
size_t FindOrFail(const std::string& text, const std::string& marker)
{
    size_t at = text.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << marker << "' in:\n" << text;
    }
    return at;
}
}  // namespace

std::string CutBefore(const std::string& text, const std::string& marker)
{
    size_t at = FindOrFail(text, marker);
    return at == std::string::npos ? text : text.substr(0, at);
}

std::string CutAfter(const std::string& text, const std::string& marker)
{
    size_t at = FindOrFail(text, marker);
    // The check matters here: npos plus the marker's length wraps round, so a missing marker of 3
    // characters would cut the text to 2.
    return at == std::string::npos ? text : text.substr(0, at + marker.size());
}

// Binding creates the file, and it stays after the descriptor is closed. The ASSERT macros return
// from this function only, so the caller carries on after a failure.
void MakeSocketFile(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes the terminator too.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // Closed before the result is checked, since a failed assertion returns at once.
    close(fd);
    ASSERT_EQ(rc, 0) << "bind " << path;
}

// The count includes the descriptor that the iteration itself holds on the folder, so only the
// difference between two calls means something.
size_t OpenFdCount()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

const char* const RUN_KERNEL_BANNER =
    "run_kernel: start.\n"
    "Make sure [ ./kernel_meta/ ] exist, and contains .o .json .cfg files.\n"
    "Set the environment path [ export QUORIX_GLOBAL_LOG_LEVEL=0 ] to print LOG.\n"
    "\n";

ProgramOutcome RunKernelProgram(const std::vector<std::string>& args)
{
    std::string emulator = QEL_RUN_KERNEL_EMULATOR;
    // The emulator is left unquoted so that it may bring options of its own. The program and its
    // arguments stand in single quotes, so an argument must not contain one.
    std::string command = (emulator.empty() ? "" : emulator + " ") + "'" QEL_RUN_KERNEL_PATH "'";
    for (const std::string& arg : args) {
        command += " '" + arg + "'";
    }
    // Both streams go to files in the current directory, and an empty stdin keeps the program from
    // waiting for input.
    command += " >run_kernel.out 2>run_kernel.err </dev/null";
    ProgramOutcome result;
    int raw = std::system(command.c_str());
    // An exit code of 3 gives 3; -1 stands for a command that could not be started or did not exit
    // normally.
    result.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    result.out = ReadFile("run_kernel.out");
    result.err = ReadFile("run_kernel.err");
    std::filesystem::remove("run_kernel.out");
    std::filesystem::remove("run_kernel.err");
    return result;
}

CaseDirTest::CaseDirTest() { std::filesystem::create_directory("kernel_meta"); }

void CaseDirTest::WriteCfg(const std::string& text, const std::string& name)
{
    WriteFile("kernel_meta/" + name + ".cfg", text);
}

// Returns the model even when parsing fails, so that the caller can read errorMessage_. The
// outcome is in ok_, which the next call overwrites.
std::unique_ptr<qel_profiling::RunModel> CaseDirTest::Parse(const std::string& text, const std::string& name)
{
    WriteCfg(text, name);
    auto model = std::make_unique<qel_profiling::RunModel>(name);
    ok_ = model->ParseCfg(model->binPath_ + ".cfg");
    return model;
}

void CaseDirTest::ExpectParseError(const std::string& text, const std::string& message)
{
    size_t fdsBefore = OpenFdCount();
    auto model = Parse(text);
    EXPECT_FALSE(ok_);
    EXPECT_EQ(model->errorMessage_, message);
    // The model is still alive at this count, so a file that only its destructor would close is
    // reported as left open.
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "a file stayed open after: " << message;
}

}  // namespace qel_test
