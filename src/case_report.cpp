// Case and descriptor reports (see case_report.h and QelCaseReport in qel_profiling.h).
#include "case_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "analysis_printf_data.h"
#include "files.h"
#include "layer.h"
#include "logging/logging.h"
#include "qel_profiling_dtypes.h"
#include "run_model.h"

namespace qel_profiling {
namespace {

// The case report, the descriptor report and the dtype table carry this number as "schema". The
// failure texts in KeepReport and QelDtypeTable spell it out as a literal 1, so a change here has
// to be made there too.
constexpr int REPORT_SCHEMA = 1;

// Length of the UTF-8 sequence starting at text[i], 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t i)
{
    // Goes through unsigned char because plain char may be signed, and a byte such as 0xE2 would
    // then compare as negative against the ranges below.
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    // The first byte gives the length, the smallest code point that needs that length, and the top
    // bits of the code point. 0xC0 and 0xC1 are left out because they could only start overlong
    // forms of ASCII; bytes above 0xF4 would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, min = 0x80, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, min = 0x800, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, min = 0x10000, cp = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as none, which also keeps the loop below
    // inside the string.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to (2 << 6) | 2 =
        // 130, then to (130 << 6) | 0x2C = 8364, which is U+20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Well-formed bytes can still encode something UTF-8 forbids: E0 80 80 gives 0, below the
    // minimum 0x800 for three bytes; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives
    // 0x110000.
    return (cp < min || cp > 0x10FFFF || surrogate) ? 0 : length;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// Builds one JSON object member by member; the caller opens and closes nested values.
class Json {
public:
    // Leaves fresh_ set so that the value that follows gets no comma after the colon. Exactly one
    // value or opened container must come next. The key is written without escaping, so it has to
    // be a plain literal.
    Json& Key(const char* key)
    {
        Comma();
        out_ << '"' << key << "\":";
        fresh_ = true;
        return *this;
    }
    // Every scalar writer ends up here. The text must already be one complete JSON value, since
    // nothing is quoted or checked; an empty string would leave a key without its value.
    Json& Raw(const std::string& text)
    {
        Comma();
        out_ << text;
        return *this;
    }
    Json& Str(const std::string& text) { return Raw(JsonQuote(text)); }
    Json& Num(uint64_t value) { return Raw(std::to_string(value)); }
    Json& Int(int64_t value) { return Raw(std::to_string(value)); }
    Json& Flag(bool value) { return Raw(Bool(value)); }
    // A finite double, in as many digits as read back the same.
    Json& Real(double value)
    {
        // 17 significant digits identify any double exactly. The longest result, with sign, point
        // and an exponent like e-308, is 24 characters, so 32 bytes hold it with its terminator.
        char text[32];
        std::snprintf(text, sizeof(text), "%.17g", value);
        return Raw(text);
    }
    Json& Null() { return Raw("null"); }
    Json& Open(char bracket)
    {
        Comma();
        out_ << bracket;
        fresh_ = true;
        return *this;
    }
    // Clearing fresh_ makes the next sibling start with a comma, even after an empty container:
    // Open('[') then Close(']') then Num(1) gives [],1. The bracket is not matched against the one
    // opened, so callers must pair them.
    Json& Close(char bracket)
    {
        out_ << bracket;
        fresh_ = false;
        return *this;
    }
    std::string Text() const { return out_.str(); }

private:
    // Runs before each key, value and opening bracket. It writes the separator unless this is the
    // first thing in a container or the value right after a key, then marks the position as used.
    void Comma()
    {
        if (!fresh_) {
            out_ << ',';
        }
        fresh_ = false;
    }
    std::ostringstream out_;
    // True while the next token needs no comma before it: at the very start, after an opening
    // bracket and after a key.
    bool fresh_ = true;
};

template <typename T>
void List(Json& json, const std::vector<T>& values)
{
    json.Open('[');
    for (const T& v : values) {
        // Elements are widened to unsigned 64 bits, so a negative element would come out as a huge
        // number; use it for lists of non-negative values.
        json.Num(static_cast<uint64_t>(v));
    }
    json.Close(']');
}

// The value a traced line fed, as the reader converted it; "" when the line fed none.
std::string LineValue(const RunModel& m, const CaseReadTrace::Line& line)
{
    // Looks up the line's item in one of the model's lists. A negative item, or one the list has
    // no entry for, gives "", and Lines then leaves the "value" member out.
    const auto at = [&line](const auto& list) -> std::string {
        if (line.item < 0 || static_cast<uint64_t>(line.item) >= list.size()) {
            return "";
        }
        return std::to_string(list[static_cast<size_t>(line.item)]);
    };
    if (line.use == "inputs.num" && line.item < 0) {
        return std::to_string(m.inputsNum_);
    }
    if (line.use == "outputs.num" && line.item < 0) {
        return std::to_string(m.outputsNum_);
    }
    if (line.use == "inputs.type") {
        return at(m.inputsType_);
    }
    if (line.use == "inputs.dtype") {
        return at(m.inputsDtype_);
    }
    if (line.use == "inputs.size") {
        return at(m.inputsSize_);
    }
    if (line.use == "outputs.size") {
        return at(m.outputSize_);
    }
    if (line.use == "outputs.data" && line.item >= 0 && static_cast<uint64_t>(line.item) < m.outputFile_.size()) {
        // The result is written with Raw, so a path must be quoted here while numbers go as they
        // are. An empty path becomes two quote characters, not "", and is therefore still reported
        // as a value.
        return JsonQuote(m.outputFile_[static_cast<size_t>(line.item)]);
    }
    return "";
}

void Lines(Json& json, const RunModel& m, const CaseReadTrace& trace)
{
    json.Key("lines").Open('[');
    for (const CaseReadTrace::Line& line : trace.lines) {
        json.Open('{').Key("line").Num(line.number).Key("text").Str(line.text).Key("use").Str(line.use);
        // A negative item means that the line belongs to no single item, so the member is left out
        // instead of showing -1.
        if (line.item >= 0) {
            json.Key("item").Int(line.item);
        }
        if (!line.key.empty()) {
            json.Key("key").Str(line.key);
        }
        const std::string value = LineValue(m, line);
        if (!value.empty()) {
            json.Key("value").Raw(value);
        }
        json.Close('}');
    }
    json.Close(']');
}

// Linear search for the first entry with this input index. The pointer leads into trace.data, so
// it is valid only while that list is unchanged; null means that the trace has no data line for
// the input.
const CaseReadTrace::Data* FindData(const CaseReadTrace& trace, uint32_t index)
{
    for (const CaseReadTrace::Data& d : trace.data) {
        if (d.index == index) {
            return &d;
        }
    }
    return nullptr;
}

void Inputs(Json& json, const RunModel& m, const CaseReadTrace& trace)
{
    json.Key("inputs");
    if (!m.hasInputs_) {
        json.Null();
        return;
    }
    // "num" is the declared count, while "items" may be shorter when reading stopped early. With
    // num 3 and one type, one dtype and no size read, there is one item, whose size is null.
    json.Open('{').Key("num").Num(m.inputsNum_).Key("items").Open('[');
    for (uint32_t i = 0; i < m.inputsNum_; ++i) {
        // The three lists can have different lengths after a failed read, so each is tested on its
        // own before it is indexed.
        const bool hasType = i < m.inputsType_.size();
        const bool hasDtype = i < m.inputsDtype_.size();
        const bool hasSize = i < m.inputsSize_.size();
        // Past the first item the reader did not reach, the rest are unknown as well.
        if (!hasType && !hasDtype && !hasSize) {
            break;
        }
        json.Open('{').Key("index").Num(i);
        json.Key("type");
        hasType ? json.Num(m.inputsType_[i]) : json.Null();
        // end() covers both an input without a type and a type code that the map does not know;
        // either way "kind" is null. The dtype class below works the same way.
        auto kind = hasType ? m.typeMap_.find(m.inputsType_[i]) : m.typeMap_.end();
        json.Key("kind");
        kind != m.typeMap_.end() ? json.Str(kind->second) : json.Null();
        json.Key("dtype");
        hasDtype ? json.Num(m.inputsDtype_[i]) : json.Null();
        auto dtypeClass = hasDtype ? m.dtypeMap_.find(m.inputsDtype_[i]) : m.dtypeMap_.end();
        json.Key("dtype_class");
        dtypeClass != m.dtypeMap_.end() ? json.Str(dtypeClass->second) : json.Null();
        json.Key("size");
        hasSize ? json.Num(m.inputsSize_[i]) : json.Null();
        json.Key("data");
        const CaseReadTrace::Data* d = FindData(trace, i);
        if (d == nullptr) {
            json.Null();
        } else {
            json.Open('{').Key("line").Num(d->line).Key("text").Str(d->text).Key("scalar").Flag(d->scalar);
            const bool flowTable =
                kind != m.typeMap_.end() && (kind->second == "IS_FT_TENSOR" || kind->second == "IS_FT_SCALAR");
            json.Key("flow_table").Flag(flowTable);
            if (d->scalar) {
                json.Key("extracted").Flag(d->extracted).Key("chars_used").Num(d->charsUsed);
                // Written unquoted, so the trace has to hold the value as finished JSON text.
                json.Key("value").Raw(d->value);
            } else {
                json.Key("resolved");
                d->resolved.empty() ? json.Null() : json.Str(d->resolved);
                json.Key("file_size");
                // A negative size marks a file whose size is not known, and becomes null before
                // the cast could turn it into a huge unsigned number.
                d->fileSize < 0 ? json.Null() : json.Num(static_cast<uint64_t>(d->fileSize));
            }
            json.Close('}');
        }
        json.Close('}');
    }
    json.Close(']').Close('}');
}

void Outputs(Json& json, const RunModel& m)
{
    json.Key("outputs");
    // Null only when no trace of an outputs section was stored. A section read in part is still
    // reported, with "complete" false.
    if (m.outputSize_.empty() && m.outputFile_.empty() && m.outputsNum_ == 0 && !m.hasOutputs_) {
        json.Null();
        return;
    }
    json.Open('{').Key("num").Num(m.outputsNum_).Key("complete").Flag(m.hasOutputs_).Key("items").Open('[');
    // Runs over the sizes that were read, not over outputsNum_, so a partly read section lists
    // what it has. The path and init lists may be shorter and are checked separately.
    for (size_t i = 0; i < m.outputSize_.size(); ++i) {
        json.Open('{').Key("index").Num(i).Key("size").Num(m.outputSize_[i]);
        json.Key("path");
        i < m.outputFile_.size() ? json.Str(m.outputFile_[i]) : json.Null();
        std::string resolved;
        const std::string directory = i < m.outputFile_.size() ? OutputDirectory(m.outputFile_[i]) : "";
        json.Key("directory").Str(directory);
        json.Key("directory_resolved");
        (!directory.empty() && ResolvePath(directory, &resolved)) ? json.Str(resolved) : json.Null();
        json.Key("init").Num(i < m.outputNeedInitList_.size() ? m.outputNeedInitList_[i] : 0);
        json.Close('}');
    }
    json.Close(']').Close('}');
}

void Switches(Json& json, const RunModel& m)
{
    // Written whether or not the case parsed; after a failure these are the values the model held
    // when reading stopped.
    json.Key("switches").Open('{');
    json.Key("need_dump_print_wksp").Flag(m.needDumpPrint_);
    json.Key("print_wksp_index").Num(m.printSpaceIndex_);
    json.Key("is_printf_to_screen").Flag(m.isPrintfToScreen_);
    json.Key("printf_file_path").Str(m.printfFilePath_);
    json.Key("is_vector_core").Flag(m.isVectorCore_);
    json.Key("enable_l2").Flag(m.isEnableL2_);
    json.Key("output_need_init_list");
    List(json, m.outputNeedInitList_);
    json.Close('}');
}

// One file a run writes: where it opens it and where the bytes land (see "writes" at QelCaseReport).
struct Written {
    const char* kind;
    int64_t index;           // outputs only, else -1
    std::string path;        // as the run opens it
    std::string destination; // "" when it cannot be told
    bool transient = false;  // removed again by the run
    // Makes WriteEntry emit "creates_directory", which the other kinds of file do not have.
    bool printfText = false;
    // Set when the target directory could not be found while the report was built. Writes then
    // works out the destination from the path text alone.
    bool createsDirectory = false;
};

void WriteEntry(Json& json, const Written& w)
{
    json.Open('{').Key("kind").Str(w.kind);
    if (w.index >= 0) {
        json.Key("index").Int(w.index);
    }
    struct stat info = {};
    json.Key("path").Str(w.path);
    // lstat looks at the link itself, where stat would follow it. A path that does not exist yet
    // makes lstat fail and is reported as no link.
    json.Key("link").Flag(lstat(w.path.c_str(), &info) == 0 && S_ISLNK(info.st_mode));
    json.Key("destination");
    w.destination.empty() ? json.Null() : json.Str(w.destination);
    json.Key("transient").Flag(w.transient);
    if (w.printfText) {
        json.Key("creates_directory").Flag(w.createsDirectory);
    }
    json.Close('}');
}

// Outcome of one descriptor read. When ok is false, error holds the message, and kernel and
// workspaces keep whatever they held when the parse threw; DescriptorMembers reports them in both
// cases.
struct Descriptor {
    bool ok = false;
    std::string error;
    Kernel kernel{""};
    std::vector<uint32_t> workspaces;
};

Descriptor ReadDescriptor(const std::string& binPath)
{
    Descriptor d;
    d.kernel = Kernel(binPath + ".json");
    const size_t slash = binPath.find_last_of('/');
    // Keeps the trailing slash so that a file name can be appended directly: "a/b/op" gives
    // "a/b/", and "op" gives an empty string.
    const std::string binDir = (slash == std::string::npos) ? std::string() : binPath.substr(0, slash + 1);
    try {
        ParseJson(d.kernel, binDir, d.workspaces);
        // Reached only if ParseJson returned, so ok cannot be true after a throw.
        d.ok = true;
    } catch (const std::exception& e) {
        // The message alone, without the date, position and stack trace.
        d.error = dmlc::PartsOf(e).message;
    }
    return d;
}

// Writes members into an object that the caller has opened and will close. That lets the same set
// be the top level of a descriptor report and the nested "descriptor" of a case report.
void DescriptorMembers(Json& json, const std::string& binPath, const Descriptor& d)
{
    json.Key("schema").Num(REPORT_SCHEMA);
    json.Key("path").Str(binPath + ".json");
    json.Key("ok").Flag(d.ok);
    json.Key("error");
    d.ok ? json.Null() : json.Str(d.error);
    json.Key("bin_file").Str(d.kernel.binFilePath_);
    json.Key("kernel_name").Str(d.kernel.kernelName_);
    json.Key("block_dim").Num(d.kernel.blockDim_);
    json.Key("core_type").Str(d.kernel.coreType_);
    json.Key("magic").Str(d.kernel.magic_);
    json.Key("intercore_sync").Num(d.kernel.intercoreSync_);
    json.Key("task_ration").Str(d.kernel.taskRation_);
    json.Key("workspace_sizes");
    List(json, d.workspaces);
}

// The .cfg input index of each item of one kind, in input order: the reader appends tensors,
// scalars, flow tables and flow-table scalars to their own lists as it meets them.
std::vector<uint32_t> InputsOfKind(const RunModel& m, std::initializer_list<const char*> kinds)
{
    // Position k of the result is the .cfg index of the k-th item of these kinds. For the inputs
    // tensor, scalar, tensor, the tensor kinds give {0, 2} and the scalar kind gives {1}, so
    // tensor item 1 is input 2.
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < m.inputsType_.size(); ++i) {
        auto kind = m.typeMap_.find(m.inputsType_[i]);
        // A type code without a known kind belongs to no list, so skipping it does not shift the
        // positions of the others.
        if (kind == m.typeMap_.end()) {
            continue;
        }
        for (const char* k : kinds) {
            if (kind->second == k) {
                indices.push_back(i);
            }
        }
    }
    return indices;
}

// The argument block the launch would build, slot by slot, with the case item behind each slot.
void ArgumentBlock(Json& json, const RunModel& m, const Descriptor& d)
{
    using Kind = ArgumentSlot::Kind;
    const std::vector<uint32_t> tensors = InputsOfKind(m, {"IS_TENSOR", "IS_TENSOR_ADDR_LIST", "IS_TENSOR_ADDR",
                                                           "IS_DESC_TENSOR"});
    const std::vector<uint32_t> scalars = InputsOfKind(m, {"IS_INPUTSCALAR"});
    const std::vector<uint32_t> flowTables = InputsOfKind(m, {"IS_FT_TENSOR"});
    const std::vector<uint32_t> ftScalars = InputsOfKind(m, {"IS_FT_SCALAR"});
    // These arguments must match those that CaseReportJson passes to ArgumentCount, or
    // "argument_slots" and the length of this block would disagree. The L2 flag is passed in here,
    // whereas the count is tripled by hand there.
    const std::vector<ArgumentSlot> slots =
        ArgumentLayout(d.kernel.intercoreSync_ != 0, m.tensorVarList_, m.inputScalarDtype_, m.outputsNum_,
                       static_cast<uint32_t>(d.workspaces.size()), m.flowTableNum_, m.ftScalarDtype_, m.isEnableL2_);
    // Turns a position within one kind's list back into the .cfg input index. A position beyond
    // the list is written as null.
    const auto input = [&json](const std::vector<uint32_t>& indices, uint32_t k) {
        json.Key("input");
        k < indices.size() ? json.Num(indices[k]) : json.Null();
    };
    json.Open('[');
    for (size_t s = 0; s < slots.size(); ++s) {
        const ArgumentSlot& slot = slots[s];
        json.Open('{').Key("slot").Num(s).Key("kind");
        switch (slot.kind) {
            case Kind::CONTROL:
                json.Str("control");
                break;
            case Kind::INPUT:
                json.Str("input");
                input(tensors, slot.item);
                break;
            case Kind::OUTPUT:
                json.Str("output").Key("output").Num(slot.item);
                break;
            case Kind::WORKSPACE:
                json.Str("workspace").Key("workspace").Num(slot.item);
                break;
            case Kind::FLOW_TABLE:
                json.Str("flow_table");
                input(flowTables, slot.item);
                break;
            case Kind::L2:
                json.Str("l2").Key("all_set").Flag(slot.item != 0);
                break;
            case Kind::SCALARS:
            case Kind::FLOW_TABLE_SCALARS: {
                // The dtype list and the index list must be chosen by the same flag, because k
                // counts within one kind: position 0 among flow-table scalars is a different input
                // from position 0 among ordinary scalars.
                const bool ft = slot.kind == Kind::FLOW_TABLE_SCALARS;
                const std::vector<uint32_t>& dtypes = ft ? m.ftScalarDtype_ : m.inputScalarDtype_;
                const std::vector<ScalarPlace> places = PlaceScalars(dtypes);
                json.Str(ft ? "flow_table_scalars" : "scalars").Key("scalars").Open('[');
                // One slot can carry several scalars, so each gets its own entry with its byte
                // offset. k indexes dtypes and places directly, which relies on ArgumentLayout
                // having been given these same dtype lists.
                for (const uint32_t k : slot.scalars) {
                    json.Open('{');
                    input(ft ? ftScalars : scalars, k);
                    json.Key("dtype").Num(dtypes[k]).Key("offset").Num(places[k].byteOffset).Close('}');
                }
                json.Close(']');
                break;
            }
        }
        json.Close('}');
    }
    json.Close(']');
}

// The files a run of the case writes, in the order it writes them, named by the same functions
// that the runner, the launch layer and the analysis name them with.
void Writes(Json& json, const RunModel& m, bool ok, const Descriptor& descriptor)
{
    std::vector<Written> files;
    // Listed even when the case did not parse; every other file depends on a case that was read in
    // full.
    files.push_back({"lock", -1, CaseLockKey(m.kernelName_), "", true});
    if (ok) {
        // The launch dumps the print workspace when the descriptor lists the one asked for; the
        // analysis then writes the text, and removes the dump once it has decoded it.
        const bool dumped = m.needDumpPrint_ && (!descriptor.ok || m.printSpaceIndex_ < descriptor.workspaces.size());
        // An unreadable descriptor cannot rule the dump out, so the dump is listed then. With a
        // readable one the index must be inside the list: with two workspaces, index 1 is dumped
        // and index 2 is not.
        if (dumped) {
            const size_t slash = m.binPath_.find_last_of('/');
            const std::string binName = slash == std::string::npos ? m.binPath_ : m.binPath_.substr(slash + 1);
            char cwd[PATH_MAX + 1] = {};
            const std::string here = getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) : std::string(".");
            // The root directory is replaced by an empty string because the slash is added here
            // anyway; otherwise the path would start with two slashes.
            files.push_back({"print_dump", -1, (here == "/" ? "" : here) + "/" + binName + PRINT_DUMP_SUFFIX, "", true});
        }
        // The text "null" as the path means that no printf text file is wanted. The text is made
        // from the dump, so without a dump there is none either.
        if (dumped && m.printfFilePath_ != "null") {
            const std::string directory = ResolveOutputDirectory(m.printfFilePath_);
            struct stat info = {};
            Written text{"printf_text", -1, PrintfTextPath(directory, m.kernelName_), "", false, true};
            text.createsDirectory = stat(directory.c_str(), &info) != 0;
            // A directory that the analysis makes holds no link yet: the text lands where its
            // components say.
            files.push_back(text);
        }
        // Bounded by both the paths read and the declared count, so that neither an extra path nor
        // a missing one produces an entry.
        for (size_t i = 0; i < m.outputFile_.size() && i < m.outputsNum_; ++i) {
            std::string full;
            files.push_back({"output", static_cast<int64_t>(i),
                             OutputFullPath(m.outputFile_[i], &full) ? full : m.outputFile_[i], ""});
        }
    }
    json.Key("writes").Open('[');
    for (Written& w : files) {
        // The lock file is opened with O_NOFOLLOW: a link there is never written through.
        const bool followed = std::string(w.kind) != "lock";
        // Three cases: a directory still to be made is resolved by text only, so /a/b/../c/x
        // becomes /a/c/x; a lock stays at its own path; for anything else WriteDestination
        // decides. An empty result is shown as null.
        w.destination = w.createsDirectory ? std::filesystem::path(w.path).lexically_normal().string()
                                           : (followed ? WriteDestination(w.path) : w.path);
        WriteEntry(json, w);
    }
    json.Close(']');
}

}  // namespace

std::string JsonQuote(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    char escape[8];
    // The loop has no step of its own: each branch must advance i by what it consumed, or the loop
    // would never end.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20) {
            (void)std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
            out += escape;
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (size_t n = Utf8Length(text, i)) {
            // A valid sequence is copied unchanged as a whole, since JSON text may hold UTF-8
            // directly.
            out.append(text, i, n);
            i += n;
        } else {
            (void)std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
            out += escape;
            ++i;
        }
    }
    out.push_back('"');
    return out;
}

std::string DescriptorReportJson(const std::string& binPath)
{
    Json json;
    json.Open('{');
    DescriptorMembers(json, binPath, ReadDescriptor(binPath));
    json.Close('}');
    return json.Text();
}

std::string CaseReportJson(const std::string& kernelName)
{
    RunModel model(kernelName);
    CaseReadTrace trace;
    // The trace has to be attached before ParseCfg runs, because the lines, the data entries and
    // the error line reported below are all taken from it.
    model.trace_ = &trace;
    // A failed parse does not end the report. The sections below still show what was read up to
    // that point, and the descriptor is read independently of the result.
    const bool ok = model.ParseCfg(model.binPath_ + ".cfg");

    Json json;
    json.Open('{');
    json.Key("schema").Num(REPORT_SCHEMA);
    json.Key("kernel").Str(kernelName);
    json.Key("cfg").Open('{').Key("path").Str(model.binPath_ + ".cfg").Key("resolved");
    trace.cfgResolved.empty() ? json.Null() : json.Str(trace.cfgResolved);
    json.Close('}');
    json.Key("ok").Flag(ok);
    json.Key("error");
    if (ok) {
        json.Null();
    } else {
        json.Open('{').Key("message").Str(model.errorMessage_).Key("line").Num(trace.errorLine).Close('}');
    }
    Lines(json, model, trace);
    Inputs(json, model, trace);
    Outputs(json, model);
    Switches(json, model);

    const Descriptor descriptor = ReadDescriptor(model.binPath_);
    json.Key("descriptor").Open('{');
    DescriptorMembers(json, model.binPath_, descriptor);
    json.Close('}');
    Writes(json, model, ok, descriptor);
    json.Key("argument_slots");
    // The slots depend on both the case and the descriptor's workspace list, so if either failed
    // to read, the count and the block are both null.
    if (ok && descriptor.ok) {
        const uint64_t count = ArgumentCount(
            descriptor.kernel.intercoreSync_ != 0, model.tensorVarList_, model.inputScalarDtype_, model.outputsNum_,
            static_cast<uint32_t>(descriptor.workspaces.size()), model.flowTableNum_, model.ftScalarDtype_);
        // ArgumentCount takes no L2 flag, so its effect is applied here: a count of 5 is reported
        // as 15 with L2 enabled.
        json.Num(model.isEnableL2_ ? 3 * count : count);
    } else {
        json.Null();
    }
    json.Key("argument_block");
    if (ok && descriptor.ok) {
        ArgumentBlock(json, model, descriptor);
    } else {
        json.Null();
    }
    json.Close('}');
    return json.Text();
}

std::string DtypeTableJson()
{
    Json json;
    json.Open('{').Key("schema").Num(REPORT_SCHEMA).Key("dtypes").Open('[');
    for (const ElementType& type : ELEMENT_TYPES) {
        json.Open('{');
        json.Key("code").Num(type.code).Key("name").Str(type.name).Key("bytes").Num(type.bytes);
        json.Key("kind").Str(type.KindName()).Key("float").Flag(type.IsFloat()).Key("signed").Flag(type.IsSigned());
        json.Key("print_type");
        // A negative print type means that the type has none; Int is used because the field is
        // signed.
        type.printType >= 0 ? json.Int(type.printType) : json.Null();
        json.Key("typestr").Str(type.typestr);
        json.Key("float_max");
        // The maximum is reported for float types only; integer types get null.
        type.IsFloat() ? json.Real(type.floatMax) : json.Null();
        json.Close('}');
    }
    json.Close(']').Close('}');
    return json.Text();
}

const char* KeepReport(const std::function<std::string()>& build)
{
    // The returned pointer leads into this string, so it must outlive the call. Having one per
    // thread keeps a report built on one thread from replacing the text another thread is still
    // reading.
    static thread_local std::string text;
    try {
        text = build();
    } catch (const std::exception& e) {
        // Built by hand without Json. The message still goes through JsonQuote, since quotes,
        // newlines or stray bytes in it would break the document.
        text = "{\"schema\":1,\"ok\":false,\"error\":{\"message\":" + JsonQuote(e.what()) + ",\"line\":0}}";
    }
    return text.c_str();
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT const char* QelCaseReport(const char* kernelName)
{
    // The null check comes first because making a std::string from a null pointer is undefined.
    // The string is made inside the lambda, so a failed allocation there is also turned into a
    // report; the lambda runs before KeepReport returns, so the captured pointer need only last
    // for this call.
    return qel_profiling::KeepReport(
        [kernelName] { return qel_profiling::CaseReportJson(kernelName == nullptr ? "" : kernelName); });
}

extern "C" QEL_EXPORT const char* QelDescriptorReport(const char* binPath)
{
    return qel_profiling::KeepReport(
        [binPath] { return qel_profiling::DescriptorReportJson(binPath == nullptr ? "" : binPath); });
}

extern "C" QEL_EXPORT const char* QelDtypeTable(void)
{
    // Built once: the table is fixed for the library's life.
    try {
        // Initialization of a local static is thread-safe and is tried again on the next call if
        // it throws. The text does not go through KeepReport, so later reports on the thread leave
        // this pointer valid.
        static const std::string text = qel_profiling::DtypeTableJson();
        return text.c_str();
    } catch (...) {
        // A string literal needs no allocation, so this answer can be given even when memory has
        // run out.
        return "{\"schema\":1,\"ok\":false,\"error\":{\"message\":\"the table could not be built\",\"line\":0}}";
    }
}
