// Private declarations of the device printf analysis (analysis_printf_data.cpp): the layout of a
// dumped print workspace, the reader that decodes its records, the renderer of the printf
// mini-language and the driver's output routing. Shared with the tests; not part of the public
// header.
#ifndef QEL_SRC_ANALYSIS_PRINTF_DATA_H_
#define QEL_SRC_ANALYSIS_PRINTF_DATA_H_

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_profiling.h"
#include "qel_profiling_dtypes.h"

namespace qel_profiling {

// Layout of the print workspace. Word indices count 64-bit words from the start of their head.
constexpr int MAGIC_WORD_FOR_CORE_HEAD = 0x6844;
constexpr int MAGIC_WORD_FOR_PRINT_HEAD = 0x6845;
constexpr int PRINT_CORE_HEAD_BYTES = 64;
constexpr int EACH_PRINT_HEAD_BYTES = 32;
constexpr int MAGIC_TL_TAG = 0x111;
constexpr int EACH_CORE_BYTES_LENGTH_OFFSET = 1;
constexpr int DISCARD_PRINT_COUNT_OFFSET = 2;
constexpr int SINGLE_PRINT_MAX_LENGTH_OFFSET = 3;
constexpr int FIRST_PRINT_OFFSET_OFFSET = 4;
constexpr int LAST_PRINT_OFFSET_OFFSET = 5;
constexpr int PRINT_COUNT_OFFSET = 6;
constexpr int STRING_LENGTH_OFFSET = 1;
constexpr int ARGS_LENGTH_OFFSET = 2;
constexpr int ONE_BLK_SIZE = 32;
constexpr int ONE_BYTE_BIT_LEN = 8;
constexpr int TWO_TIMES = 2;

// Half-float to float conversion constants (see Half2float).
constexpr int SHIFT = 13;
constexpr int SHIFT_SIGN = 16;
constexpr int SIGN_BITS = 0x8000;
constexpr int EXPONENT_BITS16 = 0x7c00;
constexpr int EXPONENT_BITS32 = 0x7f800000;
constexpr int FRACTION_BITS = 0x3ff;
constexpr int BIAS = 0x1c000;

// One formatted value is built in a buffer of this many bytes (at most one less characters).
constexpr int PRINTF_VALUE_BUFFER_BYTES = 8192;

// The resolved output directory must fit a buffer of PATH_MAX + 1 bytes; PATH_MAX is the
// platform's own macro (4096 on Linux).
static_assert(PATH_MAX >= 4096, "the output directory buffer is sized by PATH_MAX");

// Element type of a printf argument. The order is the analysis's own: an argument head's type code
// modulo 10 is this value.
enum DATA_TYPE : int {
    DT_UINT8 = 0,
    DT_INT8 = 1,
    DT_UINT16 = 2,
    DT_INT16 = 3,
    DT_FLOAT16 = 4,  // raw binary16 patterns, held in a short array like DT_INT16
    DT_UINT32 = 5,
    DT_INT32 = 6,
    DT_FLOAT32 = 7,
    DT_UINT64 = 8,
    DT_INT64 = 9,
};

// The table of element types (qel_profiling_dtypes.h) gives each type's DATA_TYPE in its print
// type column.
constexpr bool IsPrintTypeOf(DATA_TYPE type, uint32_t code)
{
    for (const ElementType& element : ELEMENT_TYPES) {
        if (element.printType == type) {
            return element.code == code;
        }
    }
    return false;
}
static_assert(IsPrintTypeOf(DT_UINT8, QEL_DTYPE_UINT8) && IsPrintTypeOf(DT_INT8, QEL_DTYPE_INT8) &&
                  IsPrintTypeOf(DT_UINT16, QEL_DTYPE_UINT16) && IsPrintTypeOf(DT_INT16, QEL_DTYPE_INT16) &&
                  IsPrintTypeOf(DT_FLOAT16, QEL_DTYPE_FLOAT16) && IsPrintTypeOf(DT_UINT32, QEL_DTYPE_UINT32) &&
                  IsPrintTypeOf(DT_INT32, QEL_DTYPE_INT32) && IsPrintTypeOf(DT_FLOAT32, QEL_DTYPE_FLOAT32) &&
                  IsPrintTypeOf(DT_UINT64, QEL_DTYPE_UINT64) && IsPrintTypeOf(DT_INT64, QEL_DTYPE_INT64),
              "the print type column of the element type table is the analysis's DATA_TYPE");

static_assert(sizeof(long) == 8 && sizeof(unsigned long) == 8, "64-bit elements are held as long");
static_assert(sizeof(float) == 4, "binary32 elements are held as float");

// An owned array of T. `size` is -1 while nothing is loaded; a loaded array of zero elements has
// size 0.
template <typename T>
struct DataArray {
    std::unique_ptr<T[]> data;
    int32_t size = -1;

    // Frees the elements; afterwards data is null and size is -1.
    void Release()
    {
        data.reset();
        size = -1;
    }
};

// The dump file read piece by piece: the reader asks for the bytes it works on, and the window
// loads them from the file when it does not hold them all, at least windowBytes at a time (or up to
// the end of the file), keeping what it holds of them. The reader walks the file mostly in order,
// so each byte is read about once, and a dump of any size takes the memory of about one window.
class WorkspaceWindow {
public:
    // Opens `path` as ReadBinaryFile does, with the same checks and failures, and reads nothing.
    WorkspaceWindow(const std::string& path, size_t windowBytes);

    int64_t FileSize() const { return fileSize_; }
    // The least that later loads read (at least 1); what the window holds stays.
    void SetWindowBytes(size_t windowBytes) { windowBytes_ = std::max<size_t>(windowBytes, 1); }

    // The bytes [offset, offset + count) of the file, which must lie inside it; valid until a later
    // call loads another part. Throws dmlc::Error when the file cannot be read.
    const unsigned char* Bytes(int64_t offset, int64_t count)
    {
        if (offset >= base_ && offset + count <= base_ + held_) {
            return data_.get() + (offset - base_);
        }
        return Load(offset, count);
    }

private:
    const unsigned char* Load(int64_t offset, int64_t count);

    std::string path_;
    std::ifstream stream_;
    int64_t fileSize_ = 0;
    size_t windowBytes_;
    std::unique_ptr<unsigned char[]> data_;
    int64_t capacity_ = 0;
    int64_t base_ = 0;  // data_ holds the file's bytes [base_, base_ + held_)
    int64_t held_ = 0;
    int64_t position_ = -1;  // where the stream reads next; -1 when not known
};

// The driver reads the dump through a window of a 32nd of its size, at least
// PRINTF_DUMP_WINDOW_MIN_BYTES and at most PRINTF_DUMP_WINDOW_BYTES. Each fresh page of the window
// costs about as much as reading 16 KiB of the dump from the page cache, so a small dump, where the
// window's pages are a large part of the work, gets a small window.
constexpr size_t PRINTF_DUMP_WINDOW_BYTES = 1 << 18;
constexpr size_t PRINTF_DUMP_WINDOW_MIN_BYTES = 1 << 16;

// The views of one dump file: bytes, 16-bit units and 64-bit words. Byte offset o addresses
// uint8Data[o], uint16Data[o / 2] and int64Data[o / 8]. The reader takes every unit and word from
// the bytes (with memcpy, whole units only), so the wider views may stay empty; GenDiffDtype fills
// them, each its own copy, for callers that want them. The driver holds none of the views: it sets
// `window`, and the reader then takes the bytes from it.
struct WorkspaceData {
    DataArray<unsigned char> uint8Data;
    DataArray<unsigned short> uint16Data;
    DataArray<long> int64Data;
    std::unique_ptr<WorkspaceWindow> window;
};

// One decoded argument: `size` elements of its element type, packed little-endian at `bytes`, which
// point into the dump's byte view (no copy is made; they live as long as that view). Elements are
// read with memcpy, since the dump promises no alignment.
struct ArgumentElements {
    const unsigned char* bytes = nullptr;
    int32_t size = 0;
};

// The decoded arguments of one record, in argument order; dataArrays[i] has type dataTypes[i]. The
// driver reuses one of these from record to record, so its storage is kept.
struct DataArrayVec {
    std::vector<ArgumentElements> dataArrays;
    std::vector<DATA_TYPE> dataTypes;

    size_t Count() const { return dataArrays.size(); }
    void Clear()
    {
        dataArrays.clear();
        dataTypes.clear();
    }
};

// The scanning state of one record while it is rendered. Literal text goes into the text as it is
// met; prevStart marks where the text since the last printed value (the pending text) begins.
struct InputArg {
    std::string fmt;  // the conversion specification since the last '%', without the '%'
    size_t prevStart = 0;
    bool inFormat = false;
    uint32_t argIndex = 0;
    size_t recordStart = 0;  // where the record's text begins

    // Back to the state before a record's first character, whose text starts at `textSize`,
    // keeping the string's storage.
    void Reset(size_t textSize)
    {
        fmt.clear();
        prevStart = textSize;
        inFormat = false;
        argIndex = 0;
        recordStart = textSize;
    }
};

// Storage that rendering reuses from record to record, so that the steady state allocates nothing.
struct RenderScratch {
    DataArrayVec args;
    InputArg inputArg;
    std::string spec;  // the conversion handed to the formatting: "%" and InputArg::fmt
};

// Text waiting to be written: bytes [0, Size()) of a buffer that grows on demand and keeps its storage
// when emptied. Values are formatted straight into it, with no string of their own in between.
class TextBuffer {
public:
    // Room for at least n more bytes at the end of the text; what is written there counts once
    // Commit is given its end.
    char* Room(size_t n) { return capacity_ - size_ >= n ? data_.get() + size_ : Grow(n); }
    void Commit(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    void Append(std::string_view text)
    {
        if (!text.empty()) {
            std::memcpy(Room(text.size()), text.data(), text.size());
            size_ += text.size();
        }
    }
    // Takes back the text after its first `size` bytes.
    void Truncate(size_t size) { size_ = size; }
    void Clear() { size_ = 0; }
    size_t Size() const { return size_; }
    std::string_view View() const { return {data_.get(), size_}; }
    void Reserve(size_t n) { (void)Room(n); }

private:
    char* Grow(size_t n);

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The driver collects output text and writes it in pieces of about this many bytes at most; for a
// small dump, of about an eighth of the dump, but not below PRINTF_TEXT_PIECE_MIN_BYTES.
constexpr size_t PRINTF_TEXT_BUFFER_BYTES = 1 << 20;
constexpr size_t PRINTF_TEXT_PIECE_MIN_BYTES = 1 << 16;

// The part of an analysis's text that one core region's records gave: bytes [start, start + bytes).
struct PrintfRegion {
    uint64_t region = 0;  // its index in the workspace: the block that wrote it on the simulated device
    uint64_t start = 0;
    uint64_t bytes = 0;
    uint64_t records = 0;
};

// Where the text of one analysis came from: the regions that hold records, in the text's order.
struct PrintfRegions {
    uint64_t bytes = 0;  // the whole text
    std::vector<PrintfRegion> regions;
};

// Where the text of one analysis goes and the last error a step recorded. Does not own printfFile.
struct PrintfConfig {
    PrintfConfig(bool toScreen, std::string filePath)
        : isPrintfToScreen(toScreen), printfFilePath(std::move(filePath))
    {
    }

    bool isPrintfToScreen;
    // The output directory as passed, then resolved, then the text file's path; "null": no file.
    std::string printfFilePath;
    // Receives the text for the file; null while there is none (text for the file is then dropped,
    // and the driver reports why).
    std::ostream* printfFile = nullptr;
    // "" while no error was met; otherwise the text of the last error recorded.
    std::string errorMessage;
    // When true, the text is collected in `text` and written out once it holds textPieceBytes or
    // more at the end of a record; FlushText writes the rest. When false, each record's text (and
    // each piece given to PrintWithConfig) is written at once.
    bool bufferText = false;
    size_t textPieceBytes = PRINTF_TEXT_BUFFER_BYTES;
    TextBuffer text;
    RenderScratch scratch;
    // Every byte of text so far (given to PrintWithConfig or rendered by CombineStrData), and the
    // records decoded.
    uint64_t written = 0;
    uint64_t records = 0;
    // Filled by StartAnalysis.
    PrintfRegions regions;
};

// The reason why the output directory could not be created, followed directly by its path.
class DirThrowException : public std::exception {
public:
    DirThrowException(const std::string& reason, const std::string& path) : message_(reason + path) {}
    ~DirThrowException() override;
    std::string GetErrMsg() const { return message_; }

private:
    std::string message_;
};

// ---- Reader ----

// The whole file `path` as an array of T (whole units only). Throws dmlc::Error when the file
// cannot be opened or read, refuses what is not a regular file (a FIFO without waiting for a
// writer) and files of 2 GiB or more.
template <typename T>
DataArray<T> ReadBinaryFile(const std::string& path);

// A new copy of `bytes` seen as an array of T: the whole units of T that the bytes hold; trailing
// bytes that do not fill a unit are left out.
template <typename From, typename T>
DataArray<T> GenDiffDtype(const DataArray<From>& bytes);

// (a + b - 1) / b for b > 0, without overflow.
int64_t CeilDiv(int64_t a, int64_t b);

// Decodes the record whose print head starts at byte `offset` and renders it. The head and the
// arguments are read inside [offset, slotEnd) cut at the end of the file, the format string inside
// the file. A record whose head or format string does not fit is skipped, and arguments stop at the
// first one that does not fit; each case is reported in printfConfig.errorMessage, as is a print
// head without its magic ("Not a valid print head for printf."). A negative argument count decodes
// no argument and reaches the renderer as the unsigned number it is.
void DealEachPrint(const WorkspaceData& workspace, int64_t offset, int64_t slotEnd, PrintfConfig& printfConfig);

// ---- Driver ----

// True when the first two bytes of the workspace hold MAGIC_WORD_FOR_CORE_HEAD.
bool HasCoreHeadMagic(const WorkspaceData& workspace);

// Walks every core region of the workspace; stops after the region in which an error was recorded.
void StartAnalysis(const WorkspaceData& workspace, PrintfConfig& printfConfig);
// The regions of the last analysis (PrintAnalysisValue) on this thread, kept for the run report;
// empty before any.
const PrintfRegions& LastPrintfRegions();

// Walks the region at `coreOffset` whose records were partly discarded. lengthInfo: [0] region
// size, [1] slot size, both positive.
void DealPrintfWithDiscard(const WorkspaceData& workspace, int64_t coreOffset, const int* lengthInfo,
                           PrintfConfig& printfConfig);

// Writes text to standard output when asked and to printfFile when a file is wanted (or collects it
// first, see PrintfConfig::bufferText); adds nothing and flushes no stream.
void PrintWithConfig(std::string_view text, PrintfConfig& printfConfig);

// Writes the collected text and empties the collection.
void FlushText(PrintfConfig& printfConfig);

// The reason text for a failed mkdir with error number `err` (EACCES, ENOSPC, anything else).
std::string MkdirFailureReason(int err);

// True when `path` exists afterwards (created with mode 0775 when missing, or already there,
// whatever it is). Otherwise throws dmlc::Error with MkdirFailureReason followed by the path.
bool TryMkdir(const std::string& path);

// Creates the absolute directory `path` and every missing parent of it, each with mode 0775. True
// when it exists afterwards (whatever it is); otherwise throws dmlc::Error with MkdirFailureReason
// of the first failure followed by `path`.
bool MakeDirectories(const std::string& path);

// The absolute form of the output directory `path`: its resolved path when it exists; otherwise the
// resolved existing prefix followed by the missing components as written, the directories to
// create. "" for an empty path.
std::string ResolveOutputDirectory(const std::string& path);

// The printf text file of case `kernelName` in the resolved output `directory`.
std::string PrintfTextPath(const std::string& directory, const std::string& kernelName);

// ---- Renderer ----

// Renders one record. argsLength is the argument count its head declares; args holds the arguments
// actually decoded. Writes the text into printfConfig.text, then out as PrintfConfig::bufferText
// says; a value that cannot be formatted sets printfConfig.errorMessage to "snprintf_s error".
void CombineStrData(std::string_view format, const DataArrayVec& args, unsigned int argsLength,
                    PrintfConfig& printfConfig);

// `text` with every occurrence of `from` replaced by `to`, scanning on after each insertion.
std::string FormatReplace(std::string text, const std::string& from, const std::string& to);

// The binary16 pattern `bits` widened to binary32 by moving its fields; exponent field 31 and
// subnormals are not special.
float Half2float(unsigned short bits);

}  // namespace qel_profiling

#endif  // QEL_SRC_ANALYSIS_PRINTF_DATA_H_
