// The input format of the fuzz targets that read a whole case: the configuration text, then files
// it may name, each after a line "#file NAME" (NAME relative, made of letters, digits and "._-/",
// no ".."); a file's bytes run up to the next such line or the end of the input:
//
//   {"inputs": ... "./kernel_meta/x.bin" ...}
//   #file kernel_meta/x.bin
//   <bytes of x.bin>
#ifndef QEL_FUZZ_CASE_INPUT_H_
#define QEL_FUZZ_CASE_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace qel_fuzz {

constexpr char CASE_FILE_MARK[] = "\n#file ";
// The reader allocates what a case declares (data files up to their declared size, zeroed outputs),
// which is right for a real case. Inputs that declare more than this in total are skipped, so that
// the fuzzer's memory limit measures the reader, not the sizes a mutation wrote.
constexpr uint64_t MAX_DECLARED = 1u << 20;

inline bool SafeName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '/' || name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-' || c == '/';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Every count and size the reader uses is a run of decimal digits somewhere in the text (read as
// an unsigned 32-bit number, saturating), so their sum bounds what it can allocate or loop over.
inline uint64_t DeclaredTotal(const std::string& cfg)
{
    uint64_t total = 0;
    uint64_t run = 0;
    bool inRun = false;
    for (char c : cfg) {
        if (c >= '0' && c <= '9') {
            run = run * 10 + static_cast<uint64_t>(c - '0');
            if (run > 0xffffffffull) {
                run = 0xffffffffull;
            }
            inRun = true;
        } else if (inRun) {
            total += run;
            run = 0;
            inRun = false;
        }
    }
    return total + run;
}

// Paths into the machine's special file systems (a pipe behind /dev/stdin, /proc files that never
// end) would measure those, not the reader.
inline bool NamesSpecialFiles(const std::string& cfg)
{
    for (const char* p : {"/dev", "/proc", "/sys", "/run"}) {
        if (cfg.find(p) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The configuration part of an input.
inline std::string CaseConfig(const std::string& input) { return input.substr(0, input.find(CASE_FILE_MARK)); }

// Whether an input is worth running: it declares little and names no special files.
inline bool CaseInputUsable(const std::string& input)
{
    const std::string cfg = CaseConfig(input);
    return DeclaredTotal(cfg) <= MAX_DECLARED && !NamesSpecialFiles(cfg);
}

// Writes the configuration to each of cfgPaths, then the input's files (in the working directory);
// a file named like one of cfgPaths, or clashing with an earlier file or directory, is left out.
inline void WriteCaseInput(const std::string& input, const std::vector<std::string>& cfgPaths)
{
    const std::string cfg = CaseConfig(input);
    for (const std::string& path : cfgPaths) {
        WriteFile(path, reinterpret_cast<const uint8_t*>(cfg.data()), cfg.size());
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(input.data());
    size_t mark = input.find(CASE_FILE_MARK);
    while (mark != std::string::npos) {
        const size_t nameStart = mark + sizeof(CASE_FILE_MARK) - 1;
        const size_t nameEnd = input.find('\n', nameStart);
        const std::string name =
            input.substr(nameStart, nameEnd == std::string::npos ? std::string::npos : nameEnd - nameStart);
        const size_t bodyStart = nameEnd == std::string::npos ? input.size() : nameEnd + 1;
        // The mark's line feed may be the one that ends the name line: an empty file.
        mark = input.find(CASE_FILE_MARK, bodyStart - 1);
        const size_t bodyEnd = mark == std::string::npos ? input.size() : std::max(mark, bodyStart);
        if (SafeName(name) && std::find(cfgPaths.begin(), cfgPaths.end(), name) == cfgPaths.end()) {
            (void)TryWriteFile(name, data + bodyStart, bodyEnd - bodyStart);
        }
    }
}

// One input of a case target: when it is usable, the scratch directory holds its files for the
// scope (the configuration at each of cfgPaths); else nothing is written.
class CaseInScratch {
public:
    CaseInScratch(const uint8_t* data, size_t size, const std::vector<std::string>& cfgPaths)
        : input_(reinterpret_cast<const char*>(data), size)
    {
        if (CaseInputUsable(input_)) {
            scratch_.emplace();
            WriteCaseInput(input_, cfgPaths);
        }
    }
    bool usable() const { return scratch_.has_value(); }
    const std::string& input() const { return input_; }

private:
    std::string input_;
    std::optional<InScratch> scratch_;
};

}  // namespace qel_fuzz

#endif  // QEL_FUZZ_CASE_INPUT_H_
