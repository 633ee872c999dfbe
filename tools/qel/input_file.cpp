// Regular files for qel to read (see input_file.h).
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel_tool {
namespace {

constexpr uint64_t MAX_RESERVED_BYTES = 16U << 20;

// "" for a regular file, else what the file of `info` is.
std::string KindWords(const struct stat& info)
{
    if (S_ISREG(info.st_mode)) {
        return "";
    }
    const char* kind = S_ISFIFO(info.st_mode)  ? "a FIFO"
                       : S_ISDIR(info.st_mode) ? "a directory"
                       : S_ISCHR(info.st_mode) ? "a character device"
                       : S_ISBLK(info.st_mode) ? "a block device"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : nullptr;
    return kind == nullptr ? "is not a regular file" : std::string("is ") + kind + ", not a regular file";
}

std::string OpenFailure(const std::string& path, int err)
{
    return err == ENOENT ? path + " does not exist" : "cannot read " + path + ": " + std::strerror(err);
}

}  // namespace

std::string NotRegular(const std::string& path)
{
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? "does not exist" : std::string("cannot be examined: ") + std::strerror(errno);
    }
    return KindWords(info);
}

InputFile::~InputFile()
{
    if (fd_ >= 0) {
        (void)close(fd_);
    }
}

bool InputFile::Open(const std::string& path, std::string* error)
{
    // What the path names is looked at before it is opened, so that no device is ever opened (a
    // tape rewinds on open), and again through the descriptor, which is what is read.
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        *error = OpenFailure(path, errno);
        return false;
    }
    std::string kind = KindWords(info);
    if (kind.empty()) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = OpenFailure(path, errno);
            return false;
        }
        if (fstat(fd_, &info) != 0) {
            *error = OpenFailure(path, errno);
            return false;
        }
        kind = KindWords(info);
    }
    if (!kind.empty()) {
        *error = path + " " + kind;
        return false;
    }
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
}

ssize_t InputFile::ReadSome(void* data, size_t size)
{
    ssize_t n;
    do {
        n = read(fd_, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool InputFile::ReadExactly(void* data, size_t size)
{
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ReadSome(at, size);
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error)
{
    InputFile file;
    if (!file.Open(path, error)) {
        return false;
    }
    // The size at the open is a hint only: a file that grows or shrinks meanwhile is read to its end,
    // and a large (perhaps sparse) file gets its memory as it is read, not at once.
    bytes->clear();
    bytes->reserve(static_cast<size_t>(std::min<uint64_t>(file.Size(), MAX_RESERVED_BYTES)));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = file.ReadSome(chunk, sizeof(chunk));
        if (n < 0) {
            *error = "read failed in " + path;
            return false;
        }
        if (n == 0) {
            return true;
        }
        bytes->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace qel_tool
