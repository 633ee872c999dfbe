// The files qel reads: regular files only, the rule the library follows for a case's inputs. A FIFO
// would hold qel until some writer came (or feed it forever), and a device or a directory is no
// data file: each is refused with its path and what it is, without waiting on it. Files that qel
// writes (qel show --npy) are not concerned, and neither are a run's outputs, which the library
// writes in place to FIFOs and devices.
#ifndef QEL_TOOLS_QEL_INPUT_FILE_H_
#define QEL_TOOLS_QEL_INPUT_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel_tool {

// What the file at `path` (symbolic links followed) is when qel would not read it, in words that
// follow its path: "does not exist", "is a FIFO, not a regular file", "is a directory, not a
// regular file", ...; "" for a regular file.
std::string NotRegular(const std::string& path);

// One regular file open for reading from its start. Not copyable; closed by the destructor.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens `path`; false with `error` set ("PATH is a FIFO, not a regular file", "PATH does not
    // exist", "cannot read PATH: REASON") when it is not a regular file or cannot be opened. A FIFO
    // is never waited on: the file is opened without blocking and examined through its descriptor.
    bool Open(const std::string& path, std::string* error);
    // The size the file had when it was opened.
    uint64_t Size() const { return size_; }
    // Reads exactly `size` bytes; false at a read error or when the file ends first.
    bool ReadExactly(void* data, size_t size);
    // Reads up to `size` bytes: the count read, 0 at the end of the file, -1 at a read error.
    ssize_t ReadSome(void* data, size_t size);

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The whole regular file at `path` into `bytes`; false with `error` set as InputFile::Open sets it,
// or "read failed in PATH".
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error);

}  // namespace qel_tool

#endif  // QEL_TOOLS_QEL_INPUT_FILE_H_
