// Fuzz target sim_last_words: the host's reader of the last words a device process leaves when a
// sanitizer's report ends it (sim_wire.cpp). The region lies in a memory file that the device
// process, and so a kernel, can write: its bytes are the input, whatever the device wrote.
//
// Checked beyond "no crash" (AddressSanitizer sees any read outside the input): a record is taken
// only when its counts fit the region; the texts it gives are no longer than their counts and hold
// only printable bytes (the reason its code marks, the report its line ends and tabs); and a record
// written from what was read reads back the same.
#include <cstdint>
#include <string>
#include <vector>

#include "device/sim_wire.h"
#include "fuzz_support.h"
#include "launch/sim_code_site.h"

namespace {

bool Printable(const std::string& text, char a, char b)
{
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!((u >= 0x20 && u < 0x7f) || c == a || c == b)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace qel_sim;
    wire::LastWords words;
    if (!wire::DecodeLastWords(data, size, &words)) {
        return 0;
    }
    FUZZ_CHECK(!words.reason.empty(), "a record has a reason");
    FUZZ_CHECK(words.reason.size() + words.report.size() + 12 <= size, "a record fits its region");
    FUZZ_CHECK(Printable(words.reason, kCodeMarkByte, kWhereListByte), "the reason is printable but for its marks");
    FUZZ_CHECK(Printable(words.report, '\n', '\t'), "the report is printable but for line ends and tabs");
    std::vector<uint8_t> again(size, 0);
    wire::EncodeLastWords(again.data(), again.size(), words.reason, words.report);
    wire::LastWords back;
    FUZZ_CHECK(wire::DecodeLastWords(again.data(), again.size(), &back), "a record written reads back");
    FUZZ_CHECK(back.reason == words.reason && back.report == words.report, "a record reads back the same");
    return 0;
}
