// qel show (see show.h).
#include "show.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "compare.h"
#include "expect.h"
#include "input_file.h"

namespace qel_tool {
namespace {

// Upper bound of one read, 1048576 bytes, so memory use stays the same however large the data file
// is.
constexpr size_t CHUNK_BYTES = 1 << 20;
// Values per printed line when no shape, or a shape of one dimension, gives a natural row length.
constexpr uint64_t DEFAULT_ROW = 8;
constexpr size_t MAX_NPY_DIMENSIONS = 32;

// Opens path and checks that it holds whole elements matching the shape; the element count.
bool OpenData(InputFile& in, const std::string& path, const Dtype& dtype, const std::vector<uint64_t>& shape,
              uint64_t* count, std::string* error)
{
    if (!in.Open(path, error)) {
        return false;
    }
    const uint64_t bytes = in.Size();
    // A partial last element could not be decoded, so 10 bytes of a 4-byte dtype are refused
    // (remainder 2). An empty file passes with a count of 0.
    if (bytes % dtype.bytes != 0) {
        *error = path + " holds " + std::to_string(bytes) + " bytes, not a whole number of " + dtype.name + " elements";
        return false;
    }
    *count = bytes / dtype.bytes;
    uint64_t shapeCount = 0;
    // An empty shape means none was given, and the count then rests on the file size alone. A
    // false from ShapeCount is refused just like a count that differs.
    if (!shape.empty() && (!ShapeCount(shape, &shapeCount) || shapeCount != *count)) {
        *error = "the shape holds " + std::to_string(shapeCount) + " elements, " + path + " holds " +
                 std::to_string(*count) + " " + dtype.name + " elements";
        return false;
    }
    return true;
}

// Calls visit(index, bytes of one element) for every element, reading the file a chunk at a time.
template <typename Visit>
bool EachElement(InputFile& in, const Dtype& dtype, uint64_t count, Visit visit)
{
    // The buffer is cut to whole elements, so no element straddles two reads and visit can take a
    // plain pointer into it.
    std::vector<uint8_t> chunk(CHUNK_BYTES - CHUNK_BYTES % dtype.bytes);
    uint64_t index = 0;
    while (index < count) {
        // The last chunk is usually shorter: 300000 elements of 4 bytes are read as 262144 and
        // then 37856.
        const uint64_t n = std::min<uint64_t>(count - index, chunk.size() / dtype.bytes);
        if (!in.ReadExactly(chunk.data(), static_cast<size_t>(n * dtype.bytes))) {
            return false;
        }
        for (uint64_t k = 0; k < n; ++k) {
            visit(index + k, &chunk[static_cast<size_t>(k * dtype.bytes)]);
        }
        index += n;
    }
    return true;
}

// Used for the mean only. Integers beyond 2^53 may be rounded here, which is why the extremes go
// through Less instead.
double AsDouble(const Value& v)
{
    switch (v.cls) {
        case DtypeClass::Unsigned:
            return static_cast<double>(v.u);
        case DtypeClass::Signed:
            return static_cast<double>(v.i);
        case DtypeClass::Float:
            break;
    }
    return v.f;
}

// Integers compare exactly, not through a double.
bool Less(const Value& a, const Value& b)
{
    // Both values must have the same class, since only a's is looked at. As doubles,
    // 9007199254740992 and 9007199254740993 would compare equal.
    switch (a.cls) {
        case DtypeClass::Unsigned:
            return a.u < b.u;
        case DtypeClass::Signed:
            return a.i < b.i;
        case DtypeClass::Float:
            break;
    }
    return a.f < b.f;
}

// Integers keep exact extremes; the mean is a double either way.
struct Summary {
    uint64_t count = 0;
    uint64_t nan = 0;
    uint64_t inf = 0;
    // Set once a value that is not NaN has been added; until then min and max hold nothing
    // meaningful.
    bool any = false;
    Value min{};
    Value max{};
    long double sum = 0;
    uint64_t summed = 0;

    void Add(const Value& v)
    {
        ++count;
        // A NaN is counted but kept out of the extremes and the sum. It compares false with
        // everything, so as the first value it would stay min and max for good.
        if (v.cls == DtypeClass::Float && std::isnan(v.f)) {
            ++nan;
            return;
        }
        // No return here: an infinity still takes part in min, max and mean, so infinities of both
        // signs make the mean NaN.
        if (v.cls == DtypeClass::Float && std::isinf(v.f)) {
            ++inf;
        }
        if (!any || Less(v, min)) {
            min = v;
        }
        if (!any || Less(max, v)) {
            max = v;
        }
        any = true;
        sum += AsDouble(v);
        ++summed;
    }
};

}  // namespace

bool ShowFile(std::ostream& out, const std::string& path, const Dtype& dtype, const std::vector<uint64_t>& shape,
              bool values, std::string* error)
{
    InputFile in;
    uint64_t count = 0;
    if (!OpenData(in, path, dtype, shape, &count, error)) {
        return false;
    }
    // With two or more dimensions a printed line is one run along the last one: shape 2,3 gives
    // lines starting at index 0 and 3.
    const uint64_t row = shape.size() >= 2 ? shape.back() : DEFAULT_ROW;
    Summary summary;
    std::string line;
    const bool read = EachElement(in, dtype, count, [&](uint64_t index, const uint8_t* bytes) {
        const Value v = Decode(dtype, bytes);
        // Comes before the test of values, so the summary covers every element even when none is
        // printed.
        summary.Add(v);
        if (!values) {
            return;
        }
        if (index % row == 0) {
            line = IndexText(index, shape.size() >= 2 ? shape : std::vector<uint64_t>()) + " ";
        }
        line += ' ';
        line += FormatValue(dtype, v);
        // The second condition ends a short last line: 10 values at 8 per line finish at index 9.
        if (index % row == row - 1 || index + 1 == count) {
            out << line << "\n";
        }
    });
    if (!read) {
        *error = "read failed in " + path;
        return false;
    }
    out << "count " << summary.count;
    // False for an empty file or one of only NaNs, which have no extremes. When true, summed is at
    // least 1, so the division for the mean has a nonzero divisor.
    if (summary.any) {
        const double mean = static_cast<double>(summary.sum / static_cast<long double>(summary.summed));
        out << ", min " << FormatValue(dtype, summary.min) << ", max " << FormatValue(dtype, summary.max) << ", mean "
            << FormatDouble(mean);
    }
    if (dtype.cls == DtypeClass::Float) {
        out << ", nan " << summary.nan << ", inf " << summary.inf;
    }
    out << "\n";
    return true;
}

// The shape and header are checked before the output is opened, because opening truncates it: a
// refused shape leaves an existing file as it was.
bool WriteNpy(const std::string& path, const std::string& npyPath, const Dtype& dtype,
              const std::vector<uint64_t>& shape, std::string* error)
{
    InputFile in;
    uint64_t count = 0;
    if (!OpenData(in, path, dtype, shape, &count, error)) {
        return false;
    }
    std::string dims;
    const std::vector<uint64_t> used = shape.empty() ? std::vector<uint64_t>{count} : shape;
    // numpy makes no array of more dimensions (32 before numpy 2), so it would refuse the file.
    if (used.size() > MAX_NPY_DIMENSIONS) {
        *error = "a .npy file that numpy loads has at most " + std::to_string(MAX_NPY_DIMENSIONS) +
                 " dimensions, the shape has " + std::to_string(used.size());
        return false;
    }
    for (uint64_t d : used) {
        dims += std::to_string(d) + ",";
    }
    if (used.size() > 1) {
        dims.pop_back();  // (4,) for one dimension, (2,3) for more
    }
    std::string header =
        "{'descr': '" + std::string(dtype.npy) + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    // Magic (6) + version (2) + length (2) + header + '\n' is a multiple of 64.
    const size_t total = 10 + header.size() + 1;
    // The outer remainder makes the padding 0 when the total already fits. Shape 2,3 with a
    // three-character descr gives a 58-byte header and a total of 69, so 59 spaces are added and
    // the data starts at byte 128.
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    // The format version written below stores the header length in two bytes, so 65535 is the
    // largest it can express.
    if (header.size() > 65535) {
        *error = "the shape is too long for a .npy header";
        return false;
    }
    std::ofstream npy(npyPath, std::ios::binary | std::ios::trunc);
    if (!npy.is_open()) {
        *error = "cannot write " + npyPath;
        return false;
    }
    // The length goes low byte first. The list has no terminating zero, so sizeof is exactly 10,
    // and the zero in the version means it must be written by length, not as a string.
    const char lead[] = {'\x93',
                         'N',
                         'U',
                         'M',
                         'P',
                         'Y',
                         '\x01',
                         '\x00',
                         static_cast<char>(header.size() & 0xFF),
                         static_cast<char>(header.size() >> 8)};
    npy.write(lead, sizeof(lead));
    npy << header;
    // The elements the size at the open counted, no more: the header has promised that many.
    std::vector<char> chunk(CHUNK_BYTES);
    // Also stops when a write fails; the check after the flush then reports it.
    for (uint64_t left = count * dtype.bytes; left > 0 && npy;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        if (!in.ReadExactly(chunk.data(), n)) {
            *error = "read failed in " + path;
            return false;
        }
        npy.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    // Pushes out buffered bytes first, so that a failure such as a full disk shows in the stream
    // state before success is returned.
    npy.flush();
    if (!npy) {
        *error = "write failed: " + npyPath;
        return false;
    }
    return true;
}

}  // namespace qel_tool
