// qel check (see check.h).
#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "dtype.h"
#include "input_file.h"
#include "kernel_object.h"
#include "qel_profiling.h"
#include "qel_profiling_descriptor.h"

namespace qel_tool {
namespace {

using nlohmann::json;

// The launch layer refuses objects above this size.
constexpr uint64_t MAX_OBJECT_BYTES = 33554432;

// CheckKeys tests the top-level keys of the .cfg against this list and hands the same list to
// Suggest, which returns its first near match, so the order here decides which of two near keys is
// proposed.
const std::vector<std::string> TOP_KEYS = {"inputs",
                                           "outputs",
                                           "output_need_init_list",
                                           "need_dump_print_wksp",
                                           "print_wksp_index",
                                           "is_printf_to_screen",
                                           "printf_file_path",
                                           "is_vector_core"};
// This list does double duty in CheckKeys: besides naming the known keys, each entry other than
// "num" is demanded as a list of num values. A key added here therefore becomes a required list
// for a case that has inputs.
const std::vector<std::string> INPUT_KEYS = {"num", "type", "dtype", "size", "data"};
const std::vector<std::string> OUTPUT_KEYS = {"num", "size", "data"};
// A descriptor key that is missing from this list costs a warning, not an error, so adding one
// here changes no other check.
const std::vector<std::string> DESCRIPTOR_KEYS = {"binFileName",   "binFileSuffix", "blockDim",
                                                  "coreType",      "kernelName",    "magic",
                                                  "intercoreSync", "taskRation",    "workspace"};
// The list macro expands this once per entry; it stringises the name, drops registeredAs, and its
// trailing comma separates the elements of the initialiser list below.
#define QEL_CHECK_MAGIC_NAME_(name, registeredAs) #name,
const std::vector<std::string> MAGICS = {QEL_PROFILING_BINARY_MAGICS(QEL_CHECK_MAGIC_NAME_)};
#undef QEL_CHECK_MAGIC_NAME_
// The helper is defined again with one parameter because the fallback macro passes a single name;
// the #undef above is what lets the same macro name be reused.
#define QEL_CHECK_MAGIC_NAME_(registeredAs) #registeredAs
const char* const MAGIC_OTHERWISE = QEL_PROFILING_BINARY_MAGIC_OTHERWISE(QEL_CHECK_MAGIC_NAME_);
#undef QEL_CHECK_MAGIC_NAME_
// Run appends this text to a reader error that contains "for type", so that the bare numbers in
// the message can be looked up on the spot.
const char* const TYPE_NAMES =
    "0 tensor, 1 scalar, 2 tensor address list, 3 tensor address, 4 flow-table tensor, "
    "5 flow-table scalar, 6 descriptor tensor";

// Levenshtein distance with one row instead of a full table: after round i, row[j] is the cost of
// turning the first i characters of a into the first j of b. "dtyp" against "dtype" gives 1, for
// one insertion.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        // Turning an empty prefix into j characters takes j insertions, which is the row before
        // the first round.
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        // The substitution cost needs the previous round's value one column to the left, which the
        // single row is about to overwrite, so it is carried in a variable.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is replaced, because it becomes the diagonal for the next
            // column.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Returns the first near key in list order, not the nearest one, and an empty string when none is
// near, so callers can append the result to a message unconditionally.
std::string Suggest(const std::string& key, const std::vector<std::string>& known)
{
    for (const std::string& k : known) {
        // Two edits catch a typing slip; the substring test catches a shortened key, such as
        // "need", which is found inside "output_need_init_list". Keys of three characters or fewer
        // go by distance alone, as they would be contained in too many names.
        if (EditDistance(key, k) <= 2 || (key.size() > 3 && k.find(key) != std::string::npos)) {
            return " (did you mean \"" + k + "\"?)";
        }
    }
    return "";
}

// The match is exact, including case, so "Num" is unknown even though Suggest would find it one
// edit away from "num".
bool Known(const std::string& key, const std::vector<std::string>& known)
{
    return std::find(known.begin(), known.end(), key) != known.end();
}

// Removes white space inside quoted strings too, so the result serves to compare the shape of a
// line, not to recover a string value from it.
std::string NoSpaces(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // isspace is undefined for negative arguments, and a plain char above 127 can be negative,
        // hence the cast.
        if (std::isspace(static_cast<unsigned char>(c)) == 0) {
            out.push_back(c);
        }
    }
    return out;
}

// Trims both ends and leaves inner spaces alone. The carriage return is in the set so that lines
// from a file with CRLF endings, split at the line feed, compare like any other.
std::string Strip(const std::string& text)
{
    const size_t a = text.find_first_not_of(" \t\r");
    // Text that is empty or blank has no first character to keep, and substr with npos as its
    // start would throw.
    if (a == std::string::npos) {
        return "";
    }
    const size_t b = text.find_last_not_of(" \t\r");
    return text.substr(a, b - a + 1);
}

// Shown text of a line: long lines are cut.
std::string Shown(const std::string& text)
{
    std::string s = Strip(text);
    // 57 characters plus the three dots make 60, so a cut text is as long as the longest uncut
    // one.
    return s.size() > 60 ? s.substr(0, 57) + "..." : s;
}


// Element i of the result is line i + 1 of the file, which KeyLineIn relies on. Blank lines are
// kept, and a newline at the very end of the text adds no extra empty line.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

uint32_t LineOfByte(const std::string& text, size_t byte)
{
    // An error at the end of the input can point past the last byte, and the iterator below must
    // not go beyond end().
    byte = std::min(byte, text.size());
    return static_cast<uint32_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(byte), '\n') + 1);
}

// The ".num" entry is a single number and the others are lists, which is why the wording depends
// on the suffix.
std::string SectionWord(const std::string& use)
{
    // "inputs.type" -> "inputs type list", "inputs.num" -> "inputs num"
    std::string word = use;
    std::replace(word.begin(), word.end(), '.', ' ');
    // The length is tested first because size() - 4 is unsigned and would wrap for a shorter text,
    // making compare throw.
    const bool count = use.size() > 4 && use.compare(use.size() - 4, 4, ".num") == 0;
    return count ? word : word + " list";
}

// Whether `want`, a value of the file, is the number `got` written as text ("3" for 3), or a list of
// such values and numbers for the list `got`: the run takes the same number, only the style differs.
bool QuotedSameNumber(const json& want, const json& got)
{
    if (want.is_array() && got.is_array()) {
        // Lists of different lengths cannot be the same values in another style, so the caller
        // reports them as a real difference.
        if (want.size() != got.size()) {
            return false;
        }
        // Remembers whether at least one element differs in style. ["3", 4] against [3, 4] gives
        // true, while [3, 4] against itself gives false, so callers that test this before equality
        // do not warn about a list that is already right.
        bool quoted = false;
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] == got[i]) {
                continue;
            }
            // One element that differs in more than quoting makes the whole list a mismatch.
            if (!QuotedSameNumber(want[i], got[i])) {
                return false;
            }
            quoted = true;
        }
        return quoted;
    }
    // Quoting is recognised in one direction: text in the file against a number from the reader. A
    // number in the file where the reader holds text is a plain difference.
    if (!want.is_string() || !got.is_number()) {
        return false;
    }
    try {
        // The text is parsed as JSON, so "abc" or "0x10" throws and ends as false, while "3.0"
        // counts as equal to 3 because json compares numbers across its integer and float types.
        const json number = json::parse(want.get<std::string>());
        return number.is_number() && number == got;
    } catch (const json::exception&) {
        return false;
    }
}

// dump() keeps the quotes around the file's value, so the message shows \"3\" against 3 and the
// difference in style is visible.
std::string QuotedStyle(const std::string& what, const json& want, const json& got)
{
    return what + " is written as text, " + want.dump() + ", which the run reads as " + got.dump() +
           " all the same; write it as a number";
}

std::string JsonText(const json& v)
{
    // dump() gives a string with its quotes and escapes and a list on one line, so the text fits
    // into a one-line finding before it is cut.
    const std::string text = v.dump();
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

// Sets two readings of the case side by side: the library's report of what a run takes from the
// files, and the files parsed as JSON. An object serves one Run, because the flags and lookup
// tables are not reset and the result is moved out at the end.
class Checker {
public:
    // The file names are built from name_, not from the parameter, which has already been moved
    // from. That works because name_ is declared before them and members are initialised in order
    // of declaration.
    explicit Checker(std::string name)
        : name_(std::move(name)),
          cfgFile_("kernel_meta/" + name_ + ".cfg"),
          descriptorFile_("kernel_meta/" + name_ + ".json"),
          expectFile_("kernel_meta/" + name_ + ".expect.json")
    {
    }

    // The steps depend on each other: the JSON parse and CheckLayout set the flags that decide
    // which comparisons make sense, and the descriptor and expectation checks collect the data
    // that CheckSignature needs. An early return leaves the report and the findings gathered so
    // far in the result.
    CheckResult Run()
    {
        // The checks look fields up with at(), which throws on a missing one, so a change to the
        // report's layout has to be followed here.
        result_.report = json::parse(QelCaseReport(name_.c_str()));
        const json& report = result_.report;
        const std::string cfgKind = NotRegular(cfgFile_);
        // Two separate grounds to stop: the library could not resolve the path, or the path leads
        // to something that is not a regular file. The message tells them apart by the kind text,
        // which is empty for a regular file.
        if (report.at("cfg").at("resolved").is_null() || !cfgKind.empty()) {
            Add(Severity::Error, cfgFile_, 0,
                cfgKind.empty() || cfgKind == "does not exist"
                    ? "no such file: the case " + name_ + " needs ./kernel_meta/" + name_ + ".cfg"
                    : cfgKind + ": the case reader refuses it");
            // The descriptor does not depend on the .cfg, so its findings are reported in the same
            // pass. readerOk_ is still false here, which makes CheckDescriptor leave out its
            // comparison with the switches.
            CheckDescriptor();
            return std::move(result_);
        }
        std::string text;
        std::string why;
        if (!ReadWholeFile(cfgFile_, &text, &why)) {
            Add(Severity::Error, cfgFile_, 0, why);
            return std::move(result_);
        }
        // Split before parsing, so that KeyLine has the raw lines to search in the checks that
        // follow.
        cfgLines_ = SplitLines(text);
        try {
            cfg_ = json::parse(text);
            jsonOk_ = true;
        } catch (const json::parse_error& e) {
            // The parser counts bytes from 1 and LineOfByte from 0, hence the minus one; a 0 is
            // kept as it is because the subtraction would wrap. The parser's own prefix, up to the
            // first colon, is cut since the finding already carries the line.
            Add(Severity::Error, cfgFile_, LineOfByte(text, e.byte == 0 ? 0 : e.byte - 1),
                "not valid JSON: " + std::string(e.what()).substr(std::string(e.what()).find(':') + 2));
        } catch (const json::exception& e) {
            Add(Severity::Error, cfgFile_, 0, std::string("not readable as JSON: ") + e.what());
        }
        // A list or a bare number is valid JSON, but the later checks look up keys in cfg_, so
        // jsonOk_ is cleared for anything but an object.
        if (jsonOk_ && !cfg_.is_object()) {
            Add(Severity::Error, cfgFile_, 1, "the configuration must be a JSON object");
            jsonOk_ = false;
        }
        readerOk_ = report.at("ok").get<bool>();
        // Runs even when the reader failed, because a line of the wrong shape is often what
        // explains the failure. It must come before the checks below, which consult
        // layoutFlagged_.
        CheckLayout();
        if (!readerOk_) {
            const json& error = report.at("error");
            const std::string message = error.at("message").get<std::string>();
            // The reader's message is passed on with its own line number, and the type codes are
            // added when the message speaks of a type.
            Add(Severity::Error, cfgFile_, error.at("line").get<uint32_t>(),
                "the case reader fails: " + message +
                    (message.find("for type") != std::string::npos ? std::string(" (type codes: ") + TYPE_NAMES + ")"
                                                                   : ""));
        }
        if (jsonOk_) {
            CheckKeys();
            for (const char* section : {"inputs", "outputs"}) {
                // The file has the section by its JSON, yet the report has none. That is said here
                // unless CheckLayout already reported a line, in which case this would be a second
                // finding for the same cause.
                if (cfg_.contains(section) && report.at(section).is_null() && !layoutFlagged_) {
                    CfgError(KeyLine(section), std::string("the reader does not see the ") + section +
                                                   " section: it takes a key only from the start of a line, one key "
                                                   "and one list value per line (as json.dumps(..., indent=2) writes)");
                }
            }
        }
        // The input and output checks read the converted items in the report, so they wait for a
        // reader that succeeded; the comparison also needs the file's JSON.
        if (readerOk_) {
            if (jsonOk_) {
                CompareWithJson();
            }
            CheckInputs();
            CheckOutputs();
        }
        // Keep this order: CheckDescriptor leads to CheckObject, which stores the kernel's
        // parameters, and CheckExpectations stores the expected dtypes. CheckSignature uses both
        // and would skip its comparisons without them.
        CheckDescriptor();
        CheckExpectations();
        CheckSignature();
        CheckWrites();
        return std::move(result_);
    }

private:
    // Findings stay in the order in which the checks run; nothing sorts them by line or severity.
    // A line of 0 means that no line is known, and PrintFindings then leaves the number out.
    void Add(Severity severity, const std::string& file, uint32_t line, const std::string& message)
    {
        result_.findings.push_back({severity, file, line, message});
    }
    void CfgError(uint32_t line, const std::string& message) { Add(Severity::Error, cfgFile_, line, message); }

    // The first line at or after `from` (1-based) holding "key" in quotes; 0 when none.
    static uint32_t KeyLineIn(const std::vector<std::string>& lines, const std::string& key, uint32_t from)
    {
        // The quotes keep a key from matching inside a longer one: "size" with quotes is not found
        // in a line that holds "oversize".
        const std::string quoted = "\"" + key + "\"";
        // Turns the 1-based start into an index. A start of 0 comes from a failed lookup of the
        // enclosing section and means searching from the top.
        for (size_t i = from == 0 ? 0 : from - 1; i < lines.size(); ++i) {
            if (lines[i].find(quoted) != std::string::npos) {
                return static_cast<uint32_t>(i + 1);
            }
        }
        return 0;
    }
    uint32_t KeyLine(const std::string& key, uint32_t from = 1) const { return KeyLineIn(cfgLines_, key, from); }
    uint32_t DescKeyLine(const std::string& key) const { return KeyLineIn(descLines_, key, 1); }

    // The report's line that fed `use` item `item` (-1: the header line); null when none.
    const json* ReaderLine(const std::string& use, int64_t item) const
    {
        for (const json& line : result_.report.at("lines")) {
            // Header lines carry no "item" field, so the default of -1 makes them match a request
            // for item -1. The pointer returned refers into result_.report and is valid as long as
            // the report stays in place.
            if (line.at("use") == use && line.value("item", int64_t{-1}) == item) {
                return &line;
            }
        }
        return nullptr;
    }

    // The JSON value at section.key[item] (item -1: section.key itself); null json when absent.
    json JsonAt(const std::string& use, int64_t item) const
    {
        // Null doubles as "nothing to compare with", and the callers skip their comparison on it,
        // so a file that is not valid JSON produces no follow-up mismatches.
        if (!jsonOk_) {
            return json();
        }
        const size_t dot = use.find('.');
        const json* at = &cfg_;
        std::string key = use;
        // A use without a dot is looked up at the top level. The use "switch" names no key there,
        // so it yields null and the switches are left to their own comparison.
        if (dot != std::string::npos && use != "output_need_init_list") {
            const std::string section = use.substr(0, dot);
            key = use.substr(dot + 1);
            if (!cfg_.contains(section) || !cfg_.at(section).is_object()) {
                return json();
            }
            at = &cfg_.at(section);
        }
        if (!at->contains(key)) {
            return json();
        }
        const json& v = at->at(key);
        if (item < 0) {
            return v;
        }
        // The reader can ask for an item past the end when num is larger than the list; CheckKeys
        // reports that length, so here it is just absent.
        if (!v.is_array() || static_cast<uint64_t>(item) >= v.size()) {
            return json();
        }
        return v.at(static_cast<size_t>(item));
    }

    // Every line the reader read, against the shape it needs for the use it made of it.
    void CheckLayout()
    {
        std::map<std::string, bool> flagged;  // one layout finding per list is enough
        for (const json& line : result_.report.at("lines")) {
            const std::string use = line.at("use").get<std::string>();
            const std::string text = line.at("text").get<std::string>();
            const uint32_t number = line.at("line").get<uint32_t>();
            const int64_t item = line.value("item", int64_t{-1});
            // Compared without white space, so the indentation and the space after a colon do not
            // matter: "inputs": { and "inputs":{ are the same shape.
            const std::string compact = NoSpaces(text);
            std::string problem;
            std::string list = use;
            if (use == "inputs" || use == "outputs") {
                if (compact != "\"" + use + "\":{") {
                    problem = "the " + use +
                              " section starts here, and the reader takes its keys one per line "
                              "below, but the line holds more: " +
                              Shown(text);
                }
            } else if (use.size() > 4 && use.compare(use.size() - 4, 4, ".end") == 0) {
                // Dropping ".end" gives the end line the same name as the list's header and items,
                // so they share one entry in `flagged`.
                list = use.substr(0, use.size() - 4);
                // The closing bracket may carry a comma, as another key can follow. Anything else
                // means that the reader has passed over a line with content.
                if (compact != "]" && compact != "],") {
                    problem = "the reader skips this line as the end of the " + SectionWord(list) + ", but it holds " +
                              Shown(text) +
                              (JsonAt(list, -1).is_array() ? " (does the list hold more than num values?)" : "");
                }
            } else if (use == "inputs.num" || use == "outputs.num") {
                json value;
                const bool keyed = compact.rfind("\"num\":", 0) == 0;
                // Six is the length of the prefix with its quotes and colon. The line "num": 2,
                // becomes "num":2, then 2, and then 2 without its comma, which must parse as a
                // number.
                std::string number = keyed ? compact.substr(6) : "";
                if (!number.empty() && number.back() == ',') {
                    number.pop_back();
                }
                if (!keyed || !ParsesAsScalar(number, &value) || !value.is_number()) {
                    problem = "the reader takes " + SectionWord(use) + " from this line, which holds " + Shown(text);
                }
            } else if (use.rfind("inputs.", 0) == 0 || use.rfind("outputs.", 0) == 0 ||
                       use == "output_need_init_list") {
                // For output_need_init_list there is no dot: find returns npos, adding 1 wraps to
                // 0, and substr keeps the whole name.
                const std::string key = use.substr(use.find('.') + 1);
                if (item < 0) {
                    if (compact != "\"" + key + "\":[") {
                        problem = "the reader expects the " + SectionWord(use) + " to start here (\"" + key +
                                  "\": [ alone on its line, values one per line below, lists in the order " +
                                  (use.rfind("inputs.", 0) == 0 ? "type, dtype, size, data" : "size, data") +
                                  "), but the line holds " + Shown(text);
                    }
                } else {
                    json value;
                    const json want = JsonAt(use, item);
                    // Stripped rather than compacted, because the item can be a file name whose
                    // inner spaces belong to the value.
                    std::string itemText = Strip(text);
                    if (!itemText.empty() && itemText.back() == ',') {
                        itemText.pop_back();
                    }
                    // A line such as 1, 2 does not parse as one JSON value, and [1, 2] parses but
                    // is no scalar; both mean more than one value on a line.
                    if (!ParsesAsScalar(itemText, &value)) {
                        problem = "the reader takes " + use + "[" + std::to_string(item) +
                                  "] from this line, which "
                                  "holds " +
                                  Shown(text) + " (one value per line is read)";
                    } else if (jsonOk_ && !want.is_null() && value != want) {
                        // The line is well formed but is not the value at this index, for instance
                        // when the reader started the list one line off. An item that the JSON
                        // does not have is not compared.
                        problem = "the reader takes " + use + "[" + std::to_string(item) + "] from this line (" +
                                  JsonText(value) + "), the file's value is " + JsonText(want);
                    }
                }
            }
            // A shifted list goes wrong on each following line too, so the first line is the
            // useful one. Looking up a list that is not in the map yet inserts false.
            if (!problem.empty() && !flagged[list]) {
                flagged[list] = true;
                // Tells Run and CompareWithJson to drop comparisons that would report the same
                // misreading again as wrong values.
                layoutFlagged_ = true;
                CfgError(number, problem);
            }
        }
    }

    // The output is assigned before the kind is known, so `value` can hold a list when this
    // returns false; callers use it after true alone.
    static bool ParsesAsScalar(const std::string& text, json* value)
    {
        try {
            *value = json::parse(text);
        } catch (const json::exception&) {
            return false;
        }
        // is_primitive also covers null, which the reader has no use for, so it is excluded by
        // hand.
        return value->is_primitive() && !value->is_null();
    }

    // Works from the file's JSON alone, without the report's values, so it also has something to
    // say when the reader has failed.
    void CheckKeys()
    {
        for (const auto& [key, value] : cfg_.items()) {
            if (!Known(key, TOP_KEYS)) {
                // A warning, as the reader carries on without the key; a misspelt one usually
                // shows up again below as a missing list.
                Add(Severity::Warning, cfgFile_, KeyLine(key),
                    "unknown key \"" + key + "\", the reader ignores it" + Suggest(key, TOP_KEYS));
            }
            const bool in = key == "inputs";
            if ((in || key == "outputs") && value.is_object()) {
                for (const auto& [inner, v] : value.items()) {
                    (void)v;
                    const auto& known = in ? INPUT_KEYS : OUTPUT_KEYS;
                    if (!Known(inner, known)) {
                        // The nested lookup starts at the section's line, so an unknown key is
                        // located inside its own section.
                        Add(Severity::Warning, cfgFile_, KeyLine(inner, KeyLine(key)),
                            "unknown key \"" + inner + "\" in " + key + ", the reader ignores it" +
                                Suggest(inner, known));
                    }
                }
            }
        }
        // Counts against list lengths, as the file says them.
        for (const char* section : {"inputs", "outputs"}) {
            if (!cfg_.contains(section) || !cfg_.at(section).is_object()) {
                continue;
            }
            const json& s = cfg_.at(section);
            // The JSON parser stores a whole number without a minus sign as unsigned, so this one
            // test refuses -1, 2.0 and "2" alike.
            if (!s.contains("num") || !s.at("num").is_number_unsigned()) {
                CfgError(KeyLine(section), std::string(section) + " needs \"num\", a whole number >= 0");
                // Without a usable num there is no length to hold the lists against.
                continue;
            }
            const uint64_t num = s.at("num").get<uint64_t>();
            for (const std::string& key : std::string(section) == "inputs" ? INPUT_KEYS : OUTPUT_KEYS) {
                // With num 0 a list may be left out, but one that is there is still checked and
                // has to be empty.
                if (key == "num" || (num == 0 && !s.contains(key))) {
                    continue;
                }
                if (!s.contains(key) || !s.at(key).is_array()) {
                    CfgError(KeyLine(section), std::string(section) + " needs the list \"" + key + "\"");
                } else if (s.at(key).size() != num) {
                    // For example, num 2 with three sizes: the reader takes two of them, and the
                    // third line stands where it expects the end of the list.
                    CfgError(KeyLine(key, KeyLine(section)),
                             std::string(section) + ".num is " + std::to_string(num) + " but \"" + key + "\" lists " +
                                 std::to_string(s.at(key).size()) + " values; the reader reads " + std::to_string(num));
                }
            }
        }
        // The default for a missing num is a null json, which fails the type test, so an absent
        // num ends the condition here; the loop above has already reported it.
        if (cfg_.contains("output_need_init_list") && cfg_.contains("outputs") && cfg_.at("outputs").is_object() &&
            cfg_.at("outputs").value("num", json()).is_number_unsigned()) {
            const json& list = cfg_.at("output_need_init_list");
            const uint64_t num = cfg_.at("outputs").at("num").get<uint64_t>();
            if (!list.is_array() || list.size() != num) {
                CfgError(KeyLine("output_need_init_list"),
                         "output_need_init_list must list one flag per output (" + std::to_string(num) + ")");
            }
        }
    }

    // Values the reader converted, against the file's JSON values (when the layout was right).
    void CompareWithJson()
    {
        const json& report = result_.report;
        // With a line out of place the report's items no longer correspond to the file's, so the
        // line-by-line comparison is left out. The switches below are compared regardless, as they
        // are found by key.
        if (!layoutFlagged_) {
            for (const json& line : report.at("lines")) {
                // Lines that the reader used without converting a value, such as list headers,
                // have nothing to compare.
                if (!line.contains("value")) {
                    continue;
                }
                const std::string use = line.at("use").get<std::string>();
                const int64_t item = line.value("item", int64_t{-1});
                const json want = JsonAt(use, item);
                const json& got = line.at("value");
                if (want.is_null() || want == got) {
                    continue;
                }
                const std::string where = item < 0 ? use : use + "[" + std::to_string(item) + "]";
                if (want.is_number_float() && got.is_number() && want.get<double>() == got.get<double>()) {
                    continue;
                }
                // Tested before the error below because the run gets the right number; the finding
                // is a warning about style.
                if (QuotedSameNumber(want, got)) {
                    Add(Severity::Warning, cfgFile_, line.at("line").get<uint32_t>(), QuotedStyle(where, want, got));
                    continue;
                }
                CfgError(line.at("line").get<uint32_t>(),
                         where + " is " + JsonText(want) + " in the file, the reader takes " + JsonText(got));
            }
        }
        // Switches: what the reader ended up with against the file's top-level value. A switch the
        // file has only elsewhere (nested) is one the reader took from a line all the same.
        const json& switches = report.at("switches");
        // The report gives a value for each switch whether or not the file sets it, so a key
        // absent from the top level needs the search through the lines to tell a default from a
        // value found in a nested place.
        for (const char* key : {"need_dump_print_wksp", "print_wksp_index", "is_printf_to_screen", "printf_file_path",
                                "is_vector_core"}) {
            const json& got = switches.at(key);
            if (!cfg_.contains(key)) {
                for (const json& line : report.at("lines")) {
                    if (line.at("use") == "switch" && line.value("key", "") == key) {
                        CfgError(line.at("line").get<uint32_t>(), std::string(key) +
                                                                      " is not a top-level key, the "
                                                                      "reader takes " +
                                                                      JsonText(got));
                        // One finding per switch is enough, even if several lines set it.
                        break;
                    }
                }
                continue;
            }
            const json& want = cfg_.at(key);
            const uint32_t line = KeyLine(key);
            // Comes first because the reader's rule for switches differs from JSON: a 1 in the
            // file is not the word true, so the switch ends up false. This message says why, where
            // the general one below would only show two values.
            if (got.is_boolean() && !want.is_boolean()) {
                CfgError(line, std::string(key) + " is " + JsonText(want) +
                                   ": the reader reads true only from the word true, so it takes " + got.dump());
            } else if (QuotedSameNumber(want, got)) {
                Add(Severity::Warning, cfgFile_, line, QuotedStyle(key, want, got));
            } else if (want != got) {
                CfgError(line, std::string(key) + " is " + JsonText(want) + " in the file, the reader takes " +
                                   JsonText(got));
            }
        }
        if (cfg_.contains("output_need_init_list") && cfg_.at("output_need_init_list").is_array()) {
            const json& want = cfg_.at("output_need_init_list");
            const json& got = switches.at("output_need_init_list");
            // Stops at the shorter of the two lists; a wrong length is reported by CheckKeys.
            for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
                if (QuotedSameNumber(want[i], got[i]) && !layoutFlagged_) {
                    Add(Severity::Warning, cfgFile_, KeyLine("output_need_init_list"),
                        QuotedStyle("output_need_init_list[" + std::to_string(i) + "]", want[i], got[i]));
                } else if (want[i] != got[i] && !layoutFlagged_) {
                    CfgError(KeyLine("output_need_init_list"),
                             "output_need_init_list[" + std::to_string(i) + "] is " + JsonText(want[i]) +
                                 " in the file, the reader takes " + JsonText(got[i]));
                }
            }
        }
    }

    // Goes from the text to the value to the size. The first two tests return, because a range
    // check on a number that was misread or only partly read would mislead.
    void CheckScalar(const json& item, const json& data, const Dtype* dtype)
    {
        const uint32_t line = data.at("line").get<uint32_t>();
        const std::string text = data.at("text").get<std::string>();
        const std::string shown =
            "scalar input " + std::to_string(item.at("index").get<uint32_t>()) + " \"" + text + "\"";
        const json& value = data.at("value");
        // Counts the characters of the text that the conversion consumed. For "12abc" with 2 used,
        // the rest is "abc", and the finding quotes it as ignored.
        const uint64_t used = data.at("chars_used").get<uint64_t>();
        if (!data.at("extracted").get<bool>()) {
            CfgError(line, shown + " is not a number " + std::string(dtype != nullptr ? dtype->name : "") +
                               " holds: the run passes " + value.dump());
            return;
        }
        if (Strip(text.substr(used)).size() > 0) {
            CfgError(line, shown + ": the reader takes " + value.dump() + " and ignores \"" + Strip(text.substr(used)) +
                               "\"");
            return;
        }
        // Range and size are properties of the dtype, so an unknown code ends here; the text tests
        // above did not need it.
        if (dtype == nullptr) {
            return;
        }
        if (dtype->cls == DtypeClass::Unsigned) {
            const uint64_t v = value.get<uint64_t>();
            // The mask keeps the low bytes: 300 in one byte is 300 & 255 = 44. Eight bytes skip
            // it, since shifting a 64-bit one by 64 is undefined.
            const uint64_t wrapped = dtype->bytes >= 8 ? v : v & ((uint64_t{1} << (8 * dtype->bytes)) - 1);
            // The minus sign is looked for in the text because the converted value is unsigned and
            // can no longer show it.
            if (Strip(text).rfind('-', 0) == 0 || !FitsUnsigned(*dtype, v)) {
                CfgError(line, shown + " does not fit " + dtype->name + ": it wraps to " + std::to_string(wrapped));
            }
        } else if (dtype->cls == DtypeClass::Signed) {
            const int64_t v = value.get<int64_t>();
            if (!FitsSigned(*dtype, v)) {
                // Moves the value's low bytes to the top and shifts back with sign extension. For
                // one byte the shift is 56, and 200 comes back as -56. The left shift is done
                // unsigned to avoid signed overflow.
                const uint32_t shift = 64 - 8 * dtype->bytes;
                const int64_t wrapped = static_cast<int64_t>(static_cast<uint64_t>(v) << shift) >> shift;
                CfgError(line, shown + " does not fit " + dtype->name + ": it wraps to " + std::to_string(wrapped));
            }
        } else if (value.is_number() && !FitsFloat(*dtype, value.get<double>())) {
            // The value is tested for being a number first, since JSON has no form for infinity or
            // NaN and get<double>() throws on anything that is not a number.
            CfgError(line, shown + " is beyond the largest finite " + dtype->name + " value");
        }
        const uint64_t size = item.at("size").get<uint64_t>();
        // The run goes by the dtype and not by the stated size: a 4-byte dtype with size 8 still
        // passes 4 bytes.
        if (size != dtype->bytes) {
            CfgError(SizeLine(item), "scalar input " + std::to_string(item.at("index").get<uint32_t>()) + " is " +
                                         dtype->name + " (" + std::to_string(dtype->bytes) +
                                         " bytes) but its size is " + std::to_string(size) + "; the run passes " +
                                         std::to_string(dtype->bytes) + " bytes");
        }
    }

    uint32_t SizeLine(const json& item) const
    {
        // The report keeps the size value in the item and its line in "lines", so the two are
        // joined by the input's index.
        const json* line = ReaderLine("inputs.size", item.at("index").get<int64_t>());
        return line == nullptr ? 0 : line->at("line").get<uint32_t>();
    }

    void CheckInputs()
    {
        const json& inputs = result_.report.at("inputs");
        for (const json& item : inputs.at("items")) {
            const json& data = item.at("data");
            const uint32_t index = item.at("index").get<uint32_t>();
            const uint32_t dtypeCode = item.at("dtype").get<uint32_t>();
            const Dtype* dtype = DtypeByCode(dtypeCode);
            if (data.at("scalar").get<bool>()) {
                CheckScalar(item, data, dtype);
                // A scalar's data is the number itself; the checks below treat it as the name of a
                // file and the size as a count of bytes to read.
                continue;
            }
            const uint32_t line = data.at("line").get<uint32_t>();
            const uint64_t size = item.at("size").get<uint64_t>();
            const std::string text = data.at("text").get<std::string>();
            if (dtype == nullptr) {
                const json* dl = ReaderLine("inputs.dtype", index);
                Add(Severity::Warning, cfgFile_, dl == nullptr ? 0 : dl->at("line").get<uint32_t>(),
                    "input " + std::to_string(index) + " has the unusual dtype code " + std::to_string(dtypeCode) +
                        " (the codes are " + DtypeCodeRange() + ": " + DtypeNameList() + ")");
            } else if (size % dtype->bytes != 0) {
                // For example, 10 bytes of a 4-byte dtype leave 2 bytes over. It is an else branch
                // because an unknown dtype has no element size to divide by.
                Add(Severity::Warning, cfgFile_, SizeLine(item),
                    "input " + std::to_string(index) + " size " + std::to_string(size) + " is not a whole number of " +
                        dtype->name + " elements");
            }
            // A file larger than the size is legal, hence a warning: with 100 bytes and a size of
            // 64, the last 36 go unread. A null file_size means there is no length to compare.
            if (!data.at("file_size").is_null() && data.at("file_size").get<uint64_t>() > size) {
                Add(Severity::Warning, cfgFile_, line,
                    "input file " + text + " holds " + std::to_string(data.at("file_size").get<uint64_t>()) +
                        " bytes, the case reads the first " + std::to_string(size));
            }
        }
    }

    // Finds out before the run whether each output can be written, since the run itself would
    // notice only after the kernel has finished.
    void CheckOutputs()
    {
        for (const json& item : result_.report.at("/outputs/items"_json_pointer)) {
            const std::string path = item.at("path").get<std::string>();
            const json& dir = item.at("directory_resolved");
            const int64_t index = item.at("index").get<int64_t>();
            const json* line = ReaderLine("outputs.data", index);
            const uint32_t number = line == nullptr ? 0 : line->at("line").get<uint32_t>();
            // The file the writer reaches: an existing one that it may write is written in place
            // where the directory takes no new file (a device, a FIFO, a file in a read-only
            // directory); one it may not write is refused.
            const json* written = Written("output", index);
            // Taken as a copy with a null default, because the report may have no write entry for
            // this output; null then counts as no existing file.
            const json destination = written == nullptr ? json() : written->at("destination");
            // access follows symbolic links, so a link whose target is missing counts as a file
            // that does not exist yet, and the directory's permission is tested instead.
            const bool exists = destination.is_string() && access(destination.get<std::string>().c_str(), F_OK) == 0;
            struct stat facts = {};
            // The null test must stay first: get<std::string>() throws on null. A path that exists
            // but is a plain file is refused as well.
            if (dir.is_null() || stat(dir.get<std::string>().c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
                CfgError(number, "the directory of output " + std::to_string(index) + " (" + path +
                                     ") does not exist: the run would fail after the kernel ran");
            } else if (exists && access(destination.get<std::string>().c_str(), W_OK) != 0) {
                // For an existing file its own write permission decides, and the directory's is
                // not asked.
                CfgError(number, "output " + std::to_string(index) + " (" + path + ") is a file the run may not write");
            } else if (!exists && access(dir.get<std::string>().c_str(), W_OK) != 0) {
                // A new file needs write permission on the directory instead.
                CfgError(number, "the directory of output " + std::to_string(index) + " (" + path + ") is not writable");
            }
        }
    }

    // The report's entry of the file of `kind` (and output `index`) that a run writes; null when
    // the run writes none.
    const json* Written(const std::string& kind, int64_t index = -1) const
    {
        for (const json& w : result_.report.at("writes")) {
            // Entries other than outputs may lack an index; with the default of -1 on both sides
            // they are found by their kind alone.
            if (w.at("kind") == kind && w.value("index", int64_t{-1}) == index) {
                return &w;
            }
        }
        return nullptr;
    }

    // The line of switch `key` as the reader read it; 0 when the file does not set it.
    uint32_t SwitchLine(const std::string& key) const
    {
        for (const json& line : result_.report.at("lines")) {
            // The switch lines share the use "switch" and are told apart by "key", which is why
            // ReaderLine cannot find them.
            if (line.at("use") == "switch" && line.value("key", std::string()) == key) {
                return line.at("line").get<uint32_t>();
            }
        }
        return 0;
    }

    // Every file a run writes, as the library's reading of the case names them (a note each), and
    // a warning for each that lands outside the case directory, directly or through a symbolic
    // link: a case from someone else can name any path. /dev/null, which only discards, is fine.
    void CheckWrites()
    {
        // realpath with a null buffer allocates the result, so it is copied and freed. On failure
        // root stays empty, which turns off the warnings below but not the notes.
        char* here = realpath(".", nullptr);
        const std::string root = here == nullptr ? std::string() : std::string(here);
        std::free(here);
        for (const json& w : result_.report.at("writes")) {
            const std::string kind = w.at("kind").get<std::string>();
            const std::string path = w.at("path").get<std::string>();
            const json& destination = w.at("destination");
            const bool link = w.at("link").get<bool>();
            std::string what;
            std::string after;
            uint32_t line = 0;
            // Picks the wording and the .cfg line that caused the write. The last branch takes any
            // remaining kind, and its line stays 0 because no line of the .cfg asks for that file.
            if (kind == "output") {
                what = "output " + std::to_string(w.at("index").get<int64_t>());
                const json* item = ReaderLine("outputs.data", w.at("index").get<int64_t>());
                line = item == nullptr ? 0 : item->at("line").get<uint32_t>();
            } else if (kind == "printf_text") {
                what = "the printf text";
                line = SwitchLine("printf_file_path");
                after = w.value("creates_directory", false) ? ", making its directory first" : "";
            } else if (kind == "print_dump") {
                what = "the print workspace dump";
                line = SwitchLine("need_dump_print_wksp");
                after = ", removed once its printf text is decoded";
            } else {
                what = "the lock file";
                after = ", removed when the run ends";
            }
            // Empty when the report could not resolve a destination; the path as written in the
            // case is shown then.
            const std::string target = destination.is_string() ? destination.get<std::string>() : "";
            // Where it lands, but for a link, whose own path is the one the case names.
            const std::string shown = link || target.empty() ? path : target;
            // Added before the filter below, so a verbose run lists each write, including those
            // inside the case directory.
            Add(Severity::Note, cfgFile_, line,
                "a run writes " + what + " to " + shown + (link ? " (a symbolic link to " + target + ")" : "") + after);
            // Without a resolved target or a root there is nothing to compare, so no warning is
            // given.
            if (target.empty() || target == "/dev/null" || root.empty() || Inside(target, root)) {
                continue;
            }
            Add(Severity::Warning, cfgFile_, line,
                link ? what + " is written through the symbolic link " + path + ", which points to " + target +
                           ", outside the case directory " + root
                     : what + " is written to " + target + ", outside the case directory " + root);
        }
    }

    // Whether the absolute path `path` lies in the directory tree of `root`.
    static bool Inside(const std::string& path, const std::string& root)
    {
        // The slash at the end keeps /work/case2 from counting as part of /work/case. The root
        // directory already ends in one. The test is on text alone, so both paths must have been
        // resolved beforehand.
        const std::string prefix = root == "/" ? root : root + "/";
        return path == root || path.compare(0, prefix.size(), prefix) == 0;
    }

    // Checks what the launch takes from the descriptor against the file's JSON, then moves on to
    // the object that the descriptor names. It is also called when the .cfg is missing, so it must
    // not assume that the reader succeeded.
    void CheckDescriptor()
    {
        const json& d = result_.report.at("descriptor");
        const std::string kind = NotRegular(descriptorFile_);
        if (!d.at("ok").get<bool>()) {
            // The reader's own words for a descriptor that is there but no regular file would be
            // "does not exist".
            Add(Severity::Error, descriptorFile_, 0,
                (kind.empty() || kind == "does not exist" ? "" : kind + "; ") +
                    "the descriptor reader fails: " + d.at("error").get<std::string>());
            // Without a descriptor there is no object path, so CheckObject is not reached and
            // CheckSignature later finds no parameters to compare.
            return;
        }
        std::string text;
        std::string why;
        // When the file is not read, the text stays empty, descLines_ too, and DescKeyLine answers
        // 0 for each key.
        const bool readable = kind.empty() && ReadWholeFile(descriptorFile_, &text, &why);
        descLines_ = SplitLines(text);
        json doc;
        bool docOk = false;
        if (readable) {
            try {
                doc = json::parse(text);
                // A descriptor that is not an object skips the comparisons with the file, while
                // the checks on the launch's own values further down still run.
                docOk = doc.is_object();
            } catch (const json::parse_error& e) {
                // A warning where the .cfg gets an error: the descriptor reader has already
                // accepted this file, as a failure would have returned above.
                Add(Severity::Warning, descriptorFile_, LineOfByte(text, e.byte == 0 ? 0 : e.byte - 1),
                    "not valid JSON");
            } catch (const json::exception& e) {
                Add(Severity::Warning, descriptorFile_, 0, std::string("not readable as JSON: ") + e.what());
            }
        }
        if (docOk) {
            for (const auto& [key, value] : doc.items()) {
                (void)value;
                if (!Known(key, DESCRIPTOR_KEYS)) {
                    Add(Severity::Warning, descriptorFile_, DescKeyLine(key),
                        "unknown key \"" + key + "\", the launch ignores it" + Suggest(key, DESCRIPTOR_KEYS));
                }
            }
            // A quoted number is a matter of style and is tested first, because the plain
            // inequality in the next branch would make it an error.
            if (doc.contains("blockDim") && QuotedSameNumber(doc.at("blockDim"), d.at("block_dim"))) {
                Add(Severity::Warning, descriptorFile_, DescKeyLine("blockDim"),
                    QuotedStyle("blockDim", doc.at("blockDim"), d.at("block_dim")));
            } else if (doc.contains("blockDim") && doc.at("blockDim") != d.at("block_dim")) {
                Add(Severity::Error, descriptorFile_, DescKeyLine("blockDim"),
                    "blockDim is " + JsonText(doc.at("blockDim")) + " in the file, the launch takes " +
                        d.at("block_dim").dump());
            }
            CompareDescriptorValues(doc, d);
            if (doc.contains("workspace") && doc.at("workspace").is_object() && doc.at("workspace").contains("size")) {
                json want = doc.at("workspace").at("size");
                // The size may be a single number or a list, while the launch keeps a list, so 16
                // is compared as [16].
                if (!want.is_array()) {
                    want = json::array({want});
                }
                if (QuotedSameNumber(want, d.at("workspace_sizes"))) {
                    Add(Severity::Warning, descriptorFile_, DescKeyLine("workspace"),
                        QuotedStyle("a workspace size", want, d.at("workspace_sizes")));
                } else if (want != d.at("workspace_sizes")) {
                    Add(Severity::Error, descriptorFile_, DescKeyLine("workspace"),
                        "the workspace sizes are " + JsonText(want) + " in the file, the launch takes " +
                            JsonText(d.at("workspace_sizes")));
                }
            }
        }
        // Tests the value that the launch took, so it also catches a 0 that does not stand in the
        // file as such.
        if (d.at("block_dim").get<uint64_t>() == 0) {
            Add(Severity::Error, descriptorFile_, DescKeyLine("blockDim"),
                "blockDim is 0: a launch needs at least one block");
        }
        const std::string magic = d.at("magic").get<std::string>();
        // An empty magic is passed over without a finding here.
        if (!magic.empty() && !Known(magic, MAGICS)) {
            Add(Severity::Warning, descriptorFile_, DescKeyLine("magic"),
                "unknown magic \"" + magic + "\": the launch registers the object as " + MAGIC_OTHERWISE);
        }
        const json& switches = result_.report.at("switches");
        // Workspaces are counted from 0, so with one workspace the index 1 is already out of
        // range. readerOk_ stands first because the switches mean little after a failed read.
        if (readerOk_ && switches.at("need_dump_print_wksp").get<bool>() &&
            switches.at("print_wksp_index").get<uint64_t>() >= d.at("workspace_sizes").size()) {
            CfgError(KeyLine("print_wksp_index"), "print_wksp_index " + switches.at("print_wksp_index").dump() +
                                                      " names no workspace (" + descriptorFile_ + " lists " +
                                                      std::to_string(d.at("workspace_sizes").size()) +
                                                      "): no printf text would be decoded");
        }
        const std::string kernel = d.at("kernel_name").get<std::string>();
        if (kernel.empty()) {
            Add(Severity::Error, descriptorFile_, 0, "no kernelName: the launch has no function to call");
        }
        // Called with an empty kernel name too; the file itself is still checked, and CheckObject
        // stops before it looks for the function.
        CheckObject(d.at("bin_file").get<std::string>(), kernel);
    }

    // The descriptor reader takes a value with its white space removed and cut at its first
    // comma, from the line of its key; what it ends up with must be what the JSON says.
    void CompareDescriptorValues(const json& doc, const json& d)
    {
        // Each pair joins a key of the file with the report's name for the same value. A key that
        // the file lacks is skipped.
        for (const auto& [key, member] : {std::pair<const char*, const char*>{"kernelName", "kernel_name"},
                                          {"coreType", "core_type"},
                                          {"magic", "magic"},
                                          {"taskRation", "task_ration"}}) {
            if (!doc.contains(key)) {
                continue;
            }
            const json& want = doc.at(key);
            // The launch holds these values as text, so a value that is not a string is compared
            // by its JSON form: 3 in the file matches "3".
            const std::string text = want.is_string() ? want.get<std::string>() : want.dump();
            if (text != d.at(member).get<std::string>()) {
                Add(Severity::Error, descriptorFile_, DescKeyLine(key),
                    std::string(key) + " is " + JsonText(want) + " in the file, the launch takes " +
                        JsonText(d.at(member)));
            }
        }
        // Unlike the four keys above, this one is a number in the report, so it gets the same
        // treatment as blockDim.
        if (doc.contains("intercoreSync") && QuotedSameNumber(doc.at("intercoreSync"), d.at("intercore_sync"))) {
            Add(Severity::Warning, descriptorFile_, DescKeyLine("intercoreSync"),
                QuotedStyle("intercoreSync", doc.at("intercoreSync"), d.at("intercore_sync")));
        } else if (doc.contains("intercoreSync") && doc.at("intercoreSync") != d.at("intercore_sync")) {
            Add(Severity::Error, descriptorFile_, DescKeyLine("intercoreSync"),
                "intercoreSync is " + JsonText(doc.at("intercoreSync")) + " in the file, the launch takes " +
                    d.at("intercore_sync").dump());
        }
        // The object path is the descriptor's folder, binFileName, then binFileSuffix, as the
        // reader meets them line by line (a suffix above the name is lost).
        const json& name = doc.value("binFileName", json());
        // A missing suffix counts as empty, so a descriptor whose binFileName is complete compares
        // equal. A missing name yields null and skips the comparison.
        const json& suffix = doc.value("binFileSuffix", json(""));
        if (name.is_string() && suffix.is_string()) {
            const std::string path = d.at("path").get<std::string>();
            // Keeps the folder with its slash: kernel_meta/add.json with the name "add" and the
            // suffix ".o" gives kernel_meta/add.o. Without a slash, rfind gives npos, adding 1
            // makes 0, and the folder is empty.
            const std::string want =
                path.substr(0, path.rfind('/') + 1) + name.get<std::string>() + suffix.get<std::string>();
            if (want != d.at("bin_file").get<std::string>()) {
                Add(Severity::Error, descriptorFile_, DescKeyLine("binFileName"),
                    "the kernel object is " + JsonText(want) + " by the file's binFileName and binFileSuffix, the "
                    "launch takes " + JsonText(d.at("bin_file")));
            }
        }
    }

    // Goes from the file to its ELF header, the exported function and the declared parameters. A
    // step returns where the next one has nothing to work on, and the members that CheckSignature
    // needs are set only once a declaration was found.
    void CheckObject(const std::string& path, const std::string& kernel)
    {
        const std::string kind = NotRegular(path);
        if (!kind.empty()) {
            Add(Severity::Error, path, 0, "the kernel object " + kind + " (named by " + descriptorFile_ + ")");
            return;
        }
        InputFile in;
        std::string why;
        if (!in.Open(path, &why)) {
            Add(Severity::Error, path, 0, why);
            return;
        }
        const uint64_t size = in.Size();
        // The limit is tested before the buffer is allocated, so a huge file is reported without
        // being read into memory.
        if (size == 0 || size > MAX_OBJECT_BYTES) {
            Add(Severity::Error, path, 0,
                "the kernel object holds " + std::to_string(size) + " bytes; the launch takes 1 to " +
                    std::to_string(MAX_OBJECT_BYTES));
            return;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (!in.ReadExactly(bytes.data(), bytes.size())) {
            Add(Severity::Error, path, 0, "cannot read the kernel object");
            return;
        }
        ElfImage elf;
        // The image takes over the bytes, so the vector must not be used after this line.
        const bool parsed = elf.Parse(std::move(bytes), &why);
        if (!parsed) {
            Add(Severity::Error, path, 0, "the kernel object is " + why);
            return;
        }
        if (elf.type() != ELF_TYPE_SHARED) {
            // No return here: the machine and the symbols can still be read from another ELF type,
            // and each gives a finding of its own.
            Add(Severity::Error, path, 0,
                "the kernel object is not a shared object (ELF type " + std::to_string(elf.type()) + ")");
        }
        if (elf.machine() != HostElfMachine()) {
            Add(Severity::Error, path, 0,
                "the kernel object is built for " + ElfMachineName(elf.machine()) + ", this machine runs " +
                    ElfMachineName(HostElfMachine()));
            return;
        }
        // Whether the simulated runtime's loader takes the object only it can say, and its control
        // header offers no function that would say it without loading.
        Add(Severity::Note, path, 0, "what the device runtime's loader makes of the object: not checked");
        // The caller has already reported the missing name.
        if (kernel.empty()) {
            return;
        }
        const std::optional<ElfSymbol> function = elf.FindDynamic(kernel);
        if (!function.has_value()) {
            Add(Severity::Error, path, 0, "the kernel object exports no function \"" + kernel + "\"");
            return;
        }
        // 2 is STT_FUNC, the ELF symbol type of a function. The check goes on, since a declaration
        // may still be found under the name.
        if (function->type != 2) {
            Add(Severity::Error, path, 0, "\"" + kernel + "\" in the kernel object is not a function");
        }
        // What the kernel declares, as the library reads it (the one reader of the declarations).
        const json declaration = json::parse(QelKernelSignatureReport(path.c_str(), kernel.c_str()));
        if (!declaration.at("ok").get<bool>()) {
            Add(Severity::Error, path, 0,
                "the declaration of kernel \"" + kernel + "\" is unreadable: " +
                    declaration.at("error").get<std::string>());
            return;
        }
        if (!declaration.at("declared").get<bool>()) {
            Add(Severity::Warning, path, 0,
                "kernel \"" + kernel + "\" declares no parameters, so nothing checks the case against them: write "
                "QEL_KERNEL_PARAMS(" + kernel + "); after its definition");
            // signature_ stays null, which is how CheckSignature knows that it has nothing to do.
            return;
        }
        const uint64_t params = declaration.at("param_count").get<uint64_t>();
        // Kept for the messages of CheckSignature and CheckSlot, which run after this method's
        // arguments are gone.
        objectFile_ = path;
        kernel_ = kernel;
        if (declaration.at("signature").is_null()) {
            Add(Severity::Note, path, 0,
                "kernel \"" + kernel + "\" declares its parameter count but not their types (an object built "
                "before typed parameters); only the count is checked");
        } else {
            // Stored as a list with one entry per parameter, in the order that CheckSignature
            // pairs with the slots of the argument block.
            signature_ = declaration.at("/signature/params"_json_pointer);
        }
        const json& slots = result_.report.at("argument_slots");
        // The slot count is not a number when the report could not lay out the block. A real
        // difference also stops the slot-by-slot comparison later, since every pair after the odd
        // slot would be wrong.
        if (slots.is_number() && slots.get<uint64_t>() != params) {
            countDiffers_ = true;
            Add(Severity::Error, path, 0,
                "kernel \"" + kernel + "\" takes " + std::to_string(params) +
                    " parameters, the argument block of the case holds " + slots.dump() + " slots");
        }
    }

    // The line of the reader's `use` item `item` in the .cfg; 0 when none.
    uint32_t CfgLine(const std::string& use, int64_t item) const
    {
        const json* line = ReaderLine(use, item);
        return line == nullptr ? 0 : line->at("line").get<uint32_t>();
    }

    static std::string DtypeName(uint64_t code)
    {
        // An unknown code still gets a readable text, such as "dtype 99", so the messages need no
        // special case.
        const Dtype* d = DtypeByCode(static_cast<uint32_t>(code));
        return d != nullptr ? d->name : "dtype " + std::to_string(code);
    }

    // "parameter 2 (const float*)"
    static std::string Param(const json& p)
    {
        return "parameter " + p.at("index").dump() + " (" + p.at("c_type").get<std::string>() + ")";
    }

    // The signature against the argument block of the case, slot by slot: the slot-to-item mapping
    // is the library's (the report's argument_block), the parameters the kernel's.
    void CheckSignature()
    {
        // Null covers several cases: no object, no declaration, or a declaration that gives the
        // count without types.
        if (signature_.is_null()) {
            return;
        }
        const json& block = result_.report.at("argument_block");
        const json& d = result_.report.at("descriptor");
        // Workspaces first: a missing or an extra one shifts every slot after it, and the kernel's
        // Workspace parameters say how many it takes.
        std::vector<std::string> workspaceParams;
        for (const json& p : signature_) {
            if (p.at("role") == "workspace") {
                workspaceParams.push_back(Param(p));
            }
        }
        const size_t workspaces = d.at("workspace_sizes").size();
        // Compared only if the kernel has parameters of the workspace role. CheckSlot also accepts
        // a plain writable pointer for a workspace, so a kernel without that role may still take
        // one.
        if (!workspaceParams.empty() && workspaceParams.size() != workspaces) {
            std::string list;
            for (const std::string& w : workspaceParams) {
                list += (list.empty() ? "" : ", ") + w;
            }
            Add(Severity::Error, descriptorFile_, DescKeyLine("workspace"),
                "kernel \"" + kernel_ + "\" takes " + std::to_string(workspaceParams.size()) +
                    (workspaceParams.size() == 1 ? " workspace (" : " workspaces (") + list + "), the case has " +
                    std::to_string(workspaces) + " (the WORKSPACE_SIZES of its qel_add_kernel)");
        }
        // Slots and parameters are paired by position, which makes sense only for equal numbers.
        // The workspace finding above comes before this return, because a missing workspace is a
        // likely reason for the difference.
        if (countDiffers_ || !block.is_array() || block.size() != signature_.size()) {
            return;
        }
        for (size_t s = 0; s < block.size(); ++s) {
            CheckSlot(block.at(s), signature_.at(s));
        }
    }

    // The slot's kind says what the case puts there, and the parameter's role, pointer and const
    // properties say what the kernel can take. A kind that no branch names passes without a
    // finding.
    void CheckSlot(const json& slot, const json& p)
    {
        const std::string kind = slot.at("kind").get<std::string>();
        const std::string role = p.at("role").get<std::string>();
        const bool address = p.at("takes_address").get<bool>();
        const std::string slotText = "slot " + slot.at("slot").dump();
        if (kind == "input" || kind == "flow_table") {
            CheckInputSlot(slot, p, address);
        } else if (kind == "output") {
            const int64_t j = slot.at("output").get<int64_t>();
            const std::string what = "output " + std::to_string(j);
            const uint32_t line = CfgLine("outputs.size", j);
            // The tests go from coarse to fine: being a pointer, being writable, then the element
            // type. Each of the first two returns, so one wrong parameter gives one finding.
            if (!address) {
                CfgError(line, what + " is passed in " + slotText + " to " + Param(p) +
                                   ", which is not a pointer; declare it as the output's element pointer");
                return;
            }
            if (!p.at("writable").get<bool>()) {
                CfgError(line, what + " is passed in " + slotText + " to " + Param(p) +
                                   ", a pointer to const: the kernel cannot write its output there");
                return;
            }
            CheckOutputType(j, p, line);
        } else if (kind == "workspace") {
            const std::string what = "workspace " + slot.at("workspace").dump();
            // Any writable pointer will do, not just the workspace type, although the message
            // recommends that type.
            if (!address || !p.at("writable").get<bool>()) {
                Add(Severity::Error, descriptorFile_, DescKeyLine("workspace"),
                    what + " is passed in " + slotText + " to " + Param(p) + ", " +
                        (!address ? "which is not a pointer" : "a pointer to const: the kernel cannot write it") +
                        "; declare it qel_sim::Workspace");
            }
        } else if (kind == "scalars" || kind == "flow_table_scalars") {
            CheckScalarSlot(slot, p);
        } else if (kind == "control") {
            // The slot holds an address, so a 64-bit integer or a writable pointer fits. Packed
            // scalars, a workspace and a pointer to const are refused.
            if (role == "scalars" || role == "workspace" || (address && !p.at("writable").get<bool>())) {
                Add(Severity::Error, descriptorFile_, DescKeyLine("intercoreSync"),
                    slotText + " holds the inter-core synchronisation control address (intercoreSync), but " +
                        Param(p) + " does not take it; declare it uint64_t or void*");
            }
        } else if (kind == "l2" && role != "integer") {
            Add(Severity::Error, objectFile_, 0,
                slotText + " is an L2 slot (all 64 bits " + (slot.at("all_set").get<bool>() ? "set" : "clear") +
                    "), but " + Param(p) + " is not a 64-bit integer; declare it uint64_t");
        }
    }

    void CheckInputSlot(const json& slot, const json& p, bool address)
    {
        const std::string kindWord = slot.at("kind") == "flow_table" ? "flow-table input " : "input ";
        // A slot that belongs to no input has no type or size to check.
        if (slot.at("input").is_null()) {
            return;
        }
        const int64_t i = slot.at("input").get<int64_t>();
        const json& item = result_.report.at("inputs").at("items").at(static_cast<size_t>(i));
        const std::string what = kindWord + std::to_string(i);
        const std::string slotText = "slot " + slot.at("slot").dump();
        // A workspace parameter is an address too, but it is refused because it usually means that
        // the slots are shifted against the parameters.
        if (!address || p.at("role") == "workspace") {
            CfgError(CfgLine("inputs.type", i),
                     what + " is passed in " + slotText + " to " + Param(p) + ", which is " +
                         (address ? "a workspace" : "not a pointer") +
                         "; declare it as a pointer to the input's elements (const T*)");
            return;
        }
        // Address lists and descriptors hold addresses and fields, whatever their dtype says; only
        // tensors and flow tables are arrays of their dtype.
        const std::string inputKind = item.at("kind").is_string() ? item.at("kind").get<std::string>() : "";
        // A pointer without an element type accepts any dtype, so there is nothing to compare.
        if (p.at("element").is_null() || (inputKind != "IS_TENSOR" && inputKind != "IS_FT_TENSOR")) {
            return;
        }
        const uint64_t element = p.at("element").get<uint64_t>();
        const uint64_t dtype = item.at("dtype").get<uint64_t>();
        // No return after this finding: the size is tested below as well, against the element size
        // that the kernel uses.
        if (dtype != element) {
            const std::string is = DtypeByCode(static_cast<uint32_t>(dtype)) != nullptr
                                       ? " is " + DtypeName(dtype) + " (dtype " + std::to_string(dtype) + ")"
                                       : " has the dtype code " + std::to_string(dtype);
            CfgError(CfgLine("inputs.dtype", i),
                     what + is + ", but " + Param(p) +
                         " reads " + DtypeName(element) + ": the kernel would read its bytes as " +
                         DtypeName(element));
        }
        const uint64_t bytes = p.at("element_bytes").get<uint64_t>();
        const uint64_t size = item.at("size").get<uint64_t>();
        // Uses the parameter's element size, not that of the dtype in the file: 10 bytes for
        // 4-byte elements leave 2 over. The test for 0 avoids a division by zero.
        if (bytes > 0 && size % bytes != 0) {
            CfgError(CfgLine("inputs.size", i),
                     what + " size " + std::to_string(size) + " is not a whole number of the " +
                         std::to_string(bytes) + "-byte elements of " + Param(p));
        }
    }

    // The outputs section has no dtype of its own, so the type can be compared only for an output
    // that the expectation file names. The size test does not need that entry.
    void CheckOutputType(int64_t j, const json& p, uint32_t sizeLine)
    {
        if (p.at("element").is_null()) {
            return;
        }
        const uint64_t element = p.at("element").get<uint64_t>();
        const uint64_t bytes = p.at("element_bytes").get<uint64_t>();
        const json& items = result_.report.at("/outputs/items"_json_pointer);
        const uint64_t size = items.at(static_cast<size_t>(j)).at("size").get<uint64_t>();
        const std::string what = "output " + std::to_string(j);
        if (bytes > 0 && size % bytes != 0) {
            CfgError(sizeLine, what + " size " + std::to_string(size) + " is not a whole number of the " +
                                   std::to_string(bytes) + "-byte elements of " + Param(p));
        }
        auto e = expectedDtype_.find(j);
        // The pair holds the dtype code first and the line in the expectation file second; the
        // finding points to that line and names the .cfg line of the size in its text.
        if (e != expectedDtype_.end() && e->second.first != element) {
            Add(Severity::Error, expectFile_, e->second.second,
                what + " is expected as " + DtypeName(e->second.first) + ", but " + Param(p) + " writes " +
                    DtypeName(element) + " (" + cfgFile_ + ":" + std::to_string(sizeLine) + ")");
        }
    }

    void CheckScalarSlot(const json& slot, const json& p)
    {
        const std::string slotText = "slot " + slot.at("slot").dump();
        const json& scalars = slot.at("scalars");
        // Needs at least one scalar in the slot, as at(0) throws on an empty list.
        const json& first = scalars.at(0);
        // With -1, CfgLine finds the header line of the list, so the finding still points near the
        // right place.
        const int64_t firstInput = first.at("input").is_null() ? -1 : first.at("input").get<int64_t>();
        const std::string role = p.at("role").get<std::string>();
        if (role == "integer") {
            return;  // the kernel unpacks the slot's bits itself
        }
        // What is left here is a pointer or a workspace, neither of which can take packed values.
        if (role != "scalars") {
            CfgError(CfgLine("inputs.dtype", firstInput),
                     "scalar input " + std::to_string(firstInput) + " is packed into " + slotText + ", but " +
                         Param(p) + " is " + (role == "workspace" ? "a workspace" : "a pointer") +
                         "; declare it qel_sim::Scalars<...> of the slot's scalars");
            return;
        }
        // Half by half: what the case packs at offsets 0 and 4 against what the parameter reads.
        const json& reads = p.at("scalars");
        // A slot has 8 bytes, looked at as two halves. With a float packed at 0 and an integer at
        // 4, a parameter that reads a float at 0 alone gets a finding for byte 4.
        for (uint64_t offset : {0u, 4u}) {
            const json* packed = nullptr;
            const json* read = nullptr;
            for (const json& s : scalars) {
                if (s.at("offset").get<uint64_t>() == offset) {
                    packed = &s;
                }
            }
            for (const json& r : reads) {
                if (r.at("offset").get<uint64_t>() == offset) {
                    read = &r;
                }
            }
            // Neither side uses this half, as with a single scalar in the slot.
            if (packed == nullptr && read == nullptr) {
                continue;
            }
            // When the case packs nothing here there is no input to name, so the finding goes to
            // the first input of the slot.
            const int64_t input = packed != nullptr && !packed->at("input").is_null()
                                      ? packed->at("input").get<int64_t>()
                                      : firstInput;
            const uint32_t line = CfgLine("inputs.dtype", input);
            const std::string at = " at byte " + std::to_string(offset) + " of " + slotText;
            if (packed == nullptr) {
                // The kernel expects more scalars than the case gives.
                CfgError(line, Param(p) + " reads " + DtypeName(read->at("dtype").get<uint64_t>()) + at +
                                   ", but the case packs no scalar there");
            } else if (read == nullptr) {
                // The reverse case: a scalar is passed that the parameter does not read.
                CfgError(line, "scalar input " + std::to_string(input) + " (" +
                                   DtypeName(packed->at("dtype").get<uint64_t>()) + ") is packed" + at + ", but " +
                                   Param(p) + " reads nothing there");
            } else if (packed->at("dtype") != read->at("dtype")) {
                CfgError(line, "scalar input " + std::to_string(input) + " is " +
                                   DtypeName(packed->at("dtype").get<uint64_t>()) + at + ", but " + Param(p) +
                                   " reads " + DtypeName(read->at("dtype").get<uint64_t>()) + " there");
            }
        }
    }

    // " (did you mean \"rtol\"?)" for the reader's refusal of an unknown key, from the keys the
    // refusal lists; "" when it is no such refusal or no key is near.
    static std::string ExpectKeySuggestion(const std::string& error)
    {
        const std::string head = "unknown key \"";
        const size_t at = error.find(head);
        // A failed search hands npos on to the next one, so the single test below covers each
        // step. For the message unknown key "rtl" (keys: rtol, atol), the name runs from 13 to 16
        // and the key is rtl.
        const size_t end = at == std::string::npos ? at : error.find('"', at + head.size());
        const size_t list = end == std::string::npos ? end : error.find(" (keys: ", end);
        if (at == std::string::npos || end == std::string::npos) {
            return "";
        }
        const std::string key = error.substr(at + head.size(), end - at - head.size());
        std::vector<std::string> keys;
        if (list == std::string::npos) {
            // A refusal without a list of keys is taken to concern the top level, where "outputs"
            // is the key to offer.
            keys = {"outputs"};
        } else {
            // 8 is the length of the opening " (keys: ", so the text between it and the closing
            // bracket is what gets split.
            std::istringstream names(error.substr(list + 8, error.find(')', list) - list - 8));
            std::string name;
            while (std::getline(names, name, ',')) {
                // The names are separated by a comma and a space, and the split at the comma
                // leaves the space in front. In the example, Suggest finds rtol one edit away from
                // rtl.
                keys.push_back(Strip(name));
            }
        }
        return Suggest(key, keys);
    }

    // Checks each entry of the expectation file against the outputs of the case and records the
    // dtypes for CheckSignature, so it has to run before that.
    void CheckExpectations()
    {
        const ExpectFile file = ReadExpectations(name_);
        // The file is optional, so its absence is no finding and hasExpectations keeps its initial
        // value.
        if (!file.present) {
            return;
        }
        // Set before the test of file.ok: a file that is there but cannot be used still counts as
        // present, with no entries.
        result_.hasExpectations = true;
        if (!file.ok) {
            Add(Severity::Error, expectFile_, file.errorLine, file.error + ExpectKeySuggestion(file.error));
            return;
        }
        // Stored before the return below, so the caller gets the entries even when the case's
        // outputs could not be read.
        result_.expectations = file.entries;
        const json& outputs = result_.report.at("outputs");
        if (!readerOk_ || outputs.is_null()) {
            return;
        }
        const json& items = outputs.at("items");
        size_t index = 0;
        for (const Expectation& e : result_.expectations) {
            const uint32_t line = e.line;
            // The counter moves on as the text is built, at the top of the loop, so an entry that
            // ends in continue still takes its number.
            const std::string entry = "outputs[" + std::to_string(index++) + "] ";
            int64_t output = e.output;
            // A negative index means that the entry names its output by path. If several outputs
            // match, the last one is taken.
            if (output < 0) {
                for (const json& item : items) {
                    if (SameOutputPath(e.outputPath, item.at("path").get<std::string>())) {
                        output = item.at("index").get<int64_t>();
                    }
                }
            }
            // Covers both a path that matched nothing, still negative, and an index past the last
            // output.
            if (output < 0 || static_cast<uint64_t>(output) >= items.size()) {
                Add(Severity::Error, expectFile_, line,
                    entry + "names no output of the case (" +
                        (e.output >= 0 ? "index " + std::to_string(e.output) : e.outputPath) + ")");
                continue;
            }
            // Recorded before the count is checked, so a wrong count does not keep CheckSignature
            // from comparing the type. A later entry for the same output replaces an earlier one.
            expectedDtype_[output] = {e.dtype->code, line};
            const uint64_t fullBytes = items.at(static_cast<size_t>(output)).at("size").get<uint64_t>();
            // Divides the size instead of multiplying the count, which could overflow. An output
            // of 40 bytes with a 4-byte dtype holds 10 elements, so a count of 12 is refused.
            if (e.count.has_value() && *e.count > fullBytes / e.dtype->bytes) {
                Add(Severity::Error, expectFile_, line,
                    entry + "count " + std::to_string(*e.count) + " is more than output " + std::to_string(output) +
                        " holds (" + std::to_string(fullBytes / e.dtype->bytes) + " " + e.dtype->name + " elements)");
                continue;
            }
            // A count limits the comparison to the first elements: 5 of a 4-byte dtype make 20
            // bytes, and that is the size the expected file must have.
            const uint64_t outputBytes = e.count.has_value() ? *e.count * e.dtype->bytes : fullBytes;
            struct stat facts = {};
            const std::string kind = e.file.empty() ? std::string() : NotRegular(e.file);
            if (e.file.empty()) {
                // Nothing to compare: the entry only says how the output reads.
            } else if (!kind.empty() || stat(e.file.c_str(), &facts) != 0) {
                Add(Severity::Error, expectFile_, line,
                    entry + "expected file " + e.file + " " + (kind.empty() ? "does not exist" : kind));
            } else if (static_cast<uint64_t>(facts.st_size) != outputBytes) {
                // The sizes must be equal, not just sufficient; a longer expected file is refused
                // too.
                Add(Severity::Error, expectFile_, line,
                    entry + "expected file " + e.file + " holds " + std::to_string(facts.st_size) + " bytes, output " +
                        std::to_string(output) + " is " + std::to_string(outputBytes) + " bytes");
            }
            // Matters for an entry without a count, since a count times the element size always
            // divides evenly.
            if (outputBytes % e.dtype->bytes != 0) {
                Add(Severity::Error, expectFile_, line,
                    entry + "output " + std::to_string(output) + " (" + std::to_string(outputBytes) +
                        " bytes) is not a whole number of " + e.dtype->name + " elements");
            }
            uint64_t count = 0;
            // An empty shape means that none was given, and a shape whose product ShapeCount
            // rejects is not compared. A shape of 2 by 3 with a 4-byte dtype needs 24 bytes.
            if (!e.shape.empty() && ShapeCount(e.shape, &count) && count * e.dtype->bytes != outputBytes) {
                Add(Severity::Error, expectFile_, line,
                    entry + "shape of " + std::to_string(count) + " elements does not match output " +
                        std::to_string(output) + " (" + std::to_string(outputBytes / e.dtype->bytes) + " " +
                        e.dtype->name + " elements)");
            }
        }
    }

    // Must stay ahead of the three file names, which are built from it during construction.
    std::string name_;
    std::string cfgFile_;
    std::string descriptorFile_;
    std::string expectFile_;
    // The raw lines, kept beside the parsed JSON because the parsed values do not remember where
    // they stood.
    std::vector<std::string> cfgLines_;
    std::vector<std::string> descLines_;
    json cfg_;
    // True means that cfg_ is a JSON object, not merely that the text parsed.
    bool jsonOk_ = false;
    bool readerOk_ = false;
    // Set by CheckLayout on its first finding and not cleared again; it mutes the comparisons that
    // depend on lines being in place.
    bool layoutFlagged_ = false;
    // What the kernel object declares: set by CheckObject, used by CheckSignature.
    std::string objectFile_;
    std::string kernel_;
    json signature_;
    // True when the parameter count and the slot count differ, so pairing them by position would
    // give false findings.
    bool countDiffers_ = false;
    // The dtype and .expect.json line of each output that the expectations name.
    std::map<int64_t, std::pair<uint64_t, uint32_t>> expectedDtype_;
    // Holds the report as well as the findings. The pointers from ReaderLine and Written refer
    // into it, so nothing may replace the report while a check is running.
    CheckResult result_;
};

}  // namespace

size_t CheckResult::Count(Severity severity) const
{
    return static_cast<size_t>(std::count_if(findings.begin(), findings.end(),
                                             [severity](const Finding& f) { return f.severity == severity; }));
}

// Builds a new Checker for each case, so no flag or line table carries over. The paths are
// relative, so the working directory must be the case directory.
CheckResult CheckCase(const std::string& name) { return Checker(name).Run(); }

// Writes one line per finding in the form file:line: severity: message, as compilers do, so
// editors can jump to the place. Notes appear only with verbose.
void PrintFindings(std::ostream& out, const std::vector<Finding>& findings, bool verbose)
{
    for (const Finding& f : findings) {
        if (f.severity == Severity::Note && !verbose) {
            continue;
        }
        const char* word =
            f.severity == Severity::Error ? "error" : (f.severity == Severity::Warning ? "warning" : "note");
        out << f.file;
        // 0 stands for an unknown line, and the finding then names the file alone.
        if (f.line > 0) {
            out << ":" << f.line;
        }
        out << ": " << word << ": " << f.message << "\n";
    }
}

}  // namespace qel_tool
