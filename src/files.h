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

// Mark in the name of a file being written beside its target: "." + target name (its start only,
// when the whole would not fit a directory entry) + TEMP_FILE_MARK + pid + "-" + a per-process
// number. The writer holds a flock on it for as long as it lives; one that nobody holds was left
// by a killed run, and the next write beside the same target removes it.
constexpr const char* TEMP_FILE_MARK = ".qel-tmp-";
// The print workspace dump of case NAME is ./NAME_workspace.data, in the working directory.
constexpr const char* PRINT_DUMP_SUFFIX = "_workspace.data";
// The lock file of case NAME is ./NAME_workspace.data.lock, beside the dump of the case.
constexpr const char* CASE_LOCK_SUFFIX = "_workspace.data.lock";

// One file being written so that a reader finds either its previous content or the whole new one.
// A target that is missing or a regular file is written to a new file in its directory, which takes
// the target's permission bits (0666 less the umask for a new file) and, as far as the process may
// give them, its owner and group, and replaces the target by rename when Commit has written and
// closed it. The new file has no name while it is written (O_TMPFILE), so a process killed then
// leaves nothing; Commit links it to a temporary name beside the target and renames that. Where
// the file system has no unnamed files, it is created under the temporary name at once. Either way
// the writer holds a flock on it from before it has a name, and Open first removes the temporary
// files beside the target that no writer holds.
// Any other target (a device such as /dev/null, a FIFO, a symbolic link) is opened truncated and
// written in place, as before; so is an existing file in a directory where no new file may be
// created.
// Not copyable; the destructor drops an uncommitted new file. Not thread-safe.
class AtomicFile {
public:
    enum class NewFile {
        UNNAMED_FIRST,  // O_TMPFILE where the file system has it, else NAMED
        NAMED,          // created under its temporary name; what file systems without O_TMPFILE get
    };

    explicit AtomicFile(NewFile kind = NewFile::UNNAMED_FIRST);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False (errno set) when the target cannot be written, an existing file that this process may
    // not write included; nothing is changed then but for abandoned temporary files removed.
    bool Open(const std::string& path);
    // Opens `path` truncated (created, with 0666 less the umask, when missing) to be written in
    // place, as a target that is not a regular file is; Commit closes it. For a file whose previous
    // content is worth nothing once a new one is being made, so that no new file, rename or lock
    // is paid for. False (errno set) when it cannot be opened for writing.
    bool OpenInPlace(const std::string& path);
    // Appends bytes; false once any write has failed.
    bool Write(const void* data, size_t size);
    // A buffered stream buffer over the file, for text written in many small pieces; valid until
    // Commit or Abort. What it holds is written by Commit.
    std::streambuf* Buffer();
    // Writes what is buffered, closes and, for a new file, renames it over the target (or, where
    // rename may not replace it, a mount point or another user's file in a sticky directory,
    // copies it in place from the open descriptor). False when any write, the close, the link or
    // the rename failed: the new file is removed then and the target keeps its previous content (a
    // target written in place may be cut).
    bool Commit();
    // Closes and removes the new file; the target is untouched.
    void Abort();

    // The temporary name of the new file: "" while it has none (unnamed, or the target is written
    // in place, or nothing is open).
    const std::string& TempPath() const { return tempPath_; }

private:
    class Buffered;
    enum class Target { NONE, IN_PLACE, UNNAMED, NAMED };
    bool WriteAll(const char* data, size_t size);
    // A large piece copied into a mapping of the new file; false when not done (nothing changed).
    bool WriteMapped(const char* data, size_t size);
    // Where no new file could be made (errno `err`): an existing file is written in place when the
    // directory alone refused it; otherwise false with errno `err`.
    bool OpenInPlaceAfter(int err, bool exists);

    NewFile kind_;
    Target target_ = Target::NONE;
    int fd_ = -1;
    bool failed_ = false;
    std::string path_;
    std::string tempPath_;
    std::unique_ptr<Buffered> buffer_;
};

// Where the bytes that an AtomicFile opened on `path` writes land: the absolute path of `path` with
// its directory resolved, or, when that names a symbolic link (written through in place, a missing
// final file created), of the file the links lead to. "" when a directory on the way does not
// resolve or the links do not end.
std::string WriteDestination(const std::string& path);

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
