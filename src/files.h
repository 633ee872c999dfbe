// Files that a run writes, and the lock that keeps two runs of one case in one directory apart.
// Shared by the case runner (result files), the launch layer (print workspace dump) and the printf
// analysis (text file); it rides in the logging object library, which every subsystem links.
#ifndef QEL_SRC_FILES_H_
#define QEL_SRC_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

namespace qel_profiling {

// Suffix of a file being written beside its target: "." + target name (its start only, when the
// whole would not fit a directory entry) + TEMP_FILE_MARK + pid + "-" + a per-process number. A run killed while writing leaves such a file, never a cut target.
constexpr const char* TEMP_FILE_MARK = ".qel-tmp-";
// The lock file of case NAME is ./NAME_workspace.data.lock, beside the dump of the case.
constexpr const char* CASE_LOCK_SUFFIX = "_workspace.data.lock";

// One file being written so that a reader finds either its previous content or the whole new one.
// A target that is missing or a regular file is written to a temporary file in its directory,
// which takes the target's permission bits (0666 less the umask for a new file) and, as far as the
// process may give them, its owner and group, and replaces the target by rename when Commit has
// written and closed it. Any other target (a device such as /dev/null, a FIFO, a symbolic link) is
// opened truncated and written in place, as before; so is an existing file in a directory where
// no new file may be created.
// Not copyable; the destructor drops an uncommitted temporary file. Not thread-safe.
class AtomicFile {
public:
    AtomicFile();
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False (errno set) when the target cannot be written, an existing file that this process may
    // not write included; nothing is changed then.
    bool Open(const std::string& path);
    // Appends bytes; false once any write has failed.
    bool Write(const void* data, size_t size);
    // A buffered stream buffer over the file, for text written in many small pieces; valid until
    // Commit or Abort. What it holds is written by Commit.
    std::streambuf* Buffer();
    // Writes what is buffered, closes and, for a temporary file, renames it over the target (or,
    // where rename may not replace it, a mount point or another user's file in a sticky
    // directory, copies it in place). False
    // when any write, the close or the rename failed: the temporary file is removed then and the
    // target keeps its previous content (a target written in place may be cut).
    bool Commit();
    // Closes and removes the temporary file; the target is untouched.
    void Abort();

    // The temporary file ("" when the target is written in place or nothing is open).
    const std::string& TempPath() const { return tempPath_; }

private:
    class Buffered;
    bool WriteAll(const char* data, size_t size);

    int fd_ = -1;
    bool failed_ = false;
    std::string path_;
    std::string tempPath_;
    std::unique_ptr<Buffered> buffer_;
};

enum class WriteResult { OK, OPEN_FAILED, WRITE_FAILED };

// Writes `size` bytes of `data` to `path` through an AtomicFile.
WriteResult WriteWholeFile(const std::string& path, const void* data, uint64_t size);

// Reads the whole of the open file `fd` into *text. False, with *why ("is not a regular file",
// "cannot be read: REASON", "is larger than N bytes"), when it cannot: a file that is not a regular
// one is refused on its descriptor (a FIFO would block, a device stream go on forever), and one
// above `limit` bytes before anything is read. The caller keeps and closes fd.
bool ReadRegularFile(int fd, uint64_t limit, std::string* text, std::string* why);

// Holds the lock of case `name` (its last path component names the lock file) in the working
// directory for the scope; see QelLockCase in qel_profiling.h.
class CaseLock {
public:
    explicit CaseLock(const std::string& name);
    ~CaseLock();
    CaseLock(const CaseLock&) = delete;
    CaseLock& operator=(const CaseLock&) = delete;

private:
    std::string key_;
};

// Takes one level of the lock of case `name` in the working directory and returns its key (the
// absolute path of the lock file), which ReleaseCaseLock takes.
std::string AcquireCaseLock(const std::string& name);
// Gives back one level; the last one releases the lock. False when the key is not held.
bool ReleaseCaseLock(const std::string& key);
// The key AcquireCaseLock gives for `name` in the working directory now.
std::string CaseLockKey(const std::string& name);

}  // namespace qel_profiling

#endif  // QEL_SRC_FILES_H_
