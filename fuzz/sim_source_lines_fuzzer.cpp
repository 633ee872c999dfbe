// Fuzz target sim_source_lines: the reader of a kernel object's debug information and symbols that
// names code in the simulated device's reasons (platform/runtime/object/sim_source_lines.cpp, over
// elfutils' libdw and libelf). An input is 8 bytes of a code address (little-endian) and then the
// object's bytes; the object comes from the kernel author, so it may be anything.
//
// Checked beyond "no crash" (AddressSanitizer sees any read outside the input): the text is
// written within the buffer, ends with its 0 and is as long as said; naming is the same every time
// (no state carried between calls); with ownCodeOnly the text is never longer than the buffer
// either, and whatever names the kernel's own code names it as the full description ends it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "object/sim_source_lines.h"

namespace {

std::string Describe(void* source, uint64_t address, int ownCodeOnly, size_t room)
{
    std::vector<char> out(room + 1, '\x7f');
    const size_t length = qelSimSourceDescribe(source, address, ownCodeOnly, out.data(), room);
    FUZZ_CHECK(out[room] == '\x7f', "nothing is written past the buffer");
    if (room == 0) {
        FUZZ_CHECK(length == 0, "an empty buffer gets nothing");
        return "";
    }
    FUZZ_CHECK(length < room, "the text and its 0 fit the buffer");
    FUZZ_CHECK(out[length] == '\0' && std::strlen(out.data()) == length, "the length said is the text's");
    return std::string(out.data(), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) {
        return 0;
    }
    uint64_t address = 0;
    std::memcpy(&address, data, sizeof(address));
    // The reader may write into the bytes it is given (libelf's private view): a copy of its own.
    std::vector<uint8_t> object(data + 8, data + size);
    void* source = qelSimSourceOpen(object.empty() ? nullptr : object.data(), object.size());
    if (source == nullptr) {
        return 0;
    }
    const std::string all = Describe(source, address, 0, 1024);
    FUZZ_CHECK(all == Describe(source, address, 0, 1024), "naming the same address twice gives the same text");
    const std::string own = Describe(source, address, 1, 1024);
    if (!own.empty() && all.size() + 1 < 1024) {
        FUZZ_CHECK(all.size() >= own.size() && all.compare(all.size() - own.size(), own.size(), own) == 0,
                   "the kernel's own code ends the full description: " + own + " / " + all);
    }
    // A short buffer gets the text's start.
    const std::string cut = Describe(source, address, 0, 8);
    FUZZ_CHECK(all.compare(0, cut.size(), cut) == 0, "a short buffer holds the start of the text");
    Describe(source, address, 0, 0);
    qelSimSourceClose(source);
    return 0;
}
