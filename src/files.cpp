// Files written whole or not at all, and the per-case lock between processes.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "fresh_pages.h"
#include "logging/logging.h"
#include "qel_profiling.h"

namespace qel_profiling {
namespace {

constexpr size_t TEXT_BUFFER_BYTES = 1 << 16;
constexpr int TEMP_NAME_ATTEMPTS = 100;
// Room in a temporary file's name for ".", TEMP_FILE_MARK, a pid, "-" and a counter.
constexpr size_t TEMP_NAME_ROOM = 48;
constexpr mode_t NEW_FILE_MODE = 0666;
// Symbolic links followed from one path before it counts as a loop, as the kernel counts them.
constexpr int MAX_LINK_HOPS = 40;

std::atomic<unsigned> g_tempCounter{0};

// Pieces of a new file at least this large are copied into a mapping of it (AtomicFile::WriteMapped).
constexpr size_t MAPPED_WRITE_BYTES = PARALLEL_TOUCH_BYTES;

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of every temporary name beside `path`: directory, "/.", the target name (cut so that
// the mark, a pid and a counter still fit a directory entry) and TEMP_FILE_MARK.
std::string TempPrefix(const std::string& path)
{
    std::string name = NameOf(path);
    if (name.size() > NAME_MAX - TEMP_NAME_ROOM) {
        name.resize(NAME_MAX - TEMP_NAME_ROOM);
    }
    return DirectoryOf(path) + "/." + name + TEMP_FILE_MARK;
}

std::string NextTempName(const std::string& prefix)
{
    return prefix + std::to_string(getpid()) + "-" + std::to_string(g_tempCounter.fetch_add(1));
}

// Whether `rest` (what follows TEMP_FILE_MARK) is "PID-N" as NextTempName writes it.
bool IsTempSuffix(const char* rest)
{
    const char* p = rest;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    if (p == rest || *p != '-') {
        return false;
    }
    const char* counter = ++p;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return p != counter && *p == '\0';
}

int LockExclusive(int fd)
{
    int status;
    do {
        status = flock(fd, LOCK_EX);
    } while (status != 0 && errno == EINTR);
    return status;
}

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files beside `path` that no writer holds: those of runs that were killed
// (or of versions that took no lock). A file is removed only when this process could lock it and
// its name still leads to the file locked, so that a file that a writer has just created, or has
// renamed away meanwhile, is never taken for one. Only regular files are opened, never followed
// through a link. Errors are ignored: what cannot be removed stays for a later write.
void RemoveAbandonedTemps(const std::string& path)
{
    const std::string prefix = NameOf(TempPrefix(path));
    DIR* dir = opendir(DirectoryOf(path).c_str());
    if (dir == nullptr) {
        return;
    }
    const int dirFd = dirfd(dir);
    for (const struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || !IsTempSuffix(name + prefix.size())) {
            continue;
        }
        struct stat named = {};
        if (fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
            continue;
        }
        // Any access mode takes a flock; a file that this process may not read may still be writable.
        int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            fd = openat(dirFd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        if (fd < 0) {
            continue;
        }
        struct stat opened = {};
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(opened, named)) {
            (void)unlinkat(dirFd, name, 0);
        }
        (void)close(fd);
    }
    (void)closedir(dir);
}

// The name under which the file at fd can be linked: its /proc/self/fd entry, which linkat follows
// with AT_SYMLINK_FOLLOW (AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH).
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens an unnamed file in the directory of `path`, locked; -1 (errno set) when the directory
// takes none. One that could not be linked later (no /proc) is not taken either: EOPNOTSUPP then.
int CreateUnnamedBeside(const std::string& path)
{
    const int fd = open(DirectoryOf(path).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, NEW_FILE_MODE);
    if (fd < 0) {
        return -1;
    }
    struct stat made = {};
    struct stat linked = {};
    if (LockExclusive(fd) != 0 || fstat(fd, &made) != 0 || stat(ProcFdPath(fd).c_str(), &linked) != 0 ||
        !SameInode(made, linked)) {
        (void)close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
}

// Creates a new file under a temporary name beside `path` with O_EXCL, so that nothing already
// there (a file of another run, a planted link) is ever opened, and locks it. A writer that was
// removing abandoned files may take the new file for one in the instant before it is locked: then
// its name has gone by the time the lock is held, and another name is tried. The mode passes
// through the umask like any new file.
int CreateNamedBeside(const std::string& path, std::string* tempPath)
{
    const std::string prefix = TempPrefix(path);
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::string candidate = NextTempName(prefix);
        const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, NEW_FILE_MODE);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return -1;
        }
        struct stat made = {};
        struct stat named = {};
        if (LockExclusive(fd) != 0) {
            const int err = errno;
            (void)unlink(candidate.c_str());
            (void)close(fd);
            errno = err;
            return -1;
        }
        if (fstat(fd, &made) == 0 && lstat(candidate.c_str(), &named) == 0 && SameInode(made, named)) {
            *tempPath = candidate;
            return fd;
        }
        (void)close(fd);
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed file at fd a temporary name beside `path`; false (errno set) when it cannot.
bool LinkBeside(int fd, const std::string& path, std::string* tempPath)
{
    const std::string prefix = TempPrefix(path);
    const std::string from = ProcFdPath(fd);
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::string candidate = NextTempName(prefix);
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *tempPath = candidate;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

// Gives the new file at fd the owner and group of `target` as far as this process may; false (errno
// set) only when the file cannot be examined.
bool KeepOwner(int fd, const struct stat& target)
{
    struct stat made = {};
    if (fstat(fd, &made) != 0) {
        return false;
    }
    if (made.st_uid != target.st_uid || made.st_gid != target.st_gid) {
        if (fchown(fd, target.st_uid, target.st_gid) != 0) {
            (void)fchown(fd, static_cast<uid_t>(-1), target.st_gid);
        }
    }
    return true;
}

// The permission bits of `target` for the new file at fd, without a set-user-ID or set-group-ID
// bit whose owner or group the new file did not get.
mode_t ModeToKeep(int fd, const struct stat& target)
{
    mode_t mode = target.st_mode & 07777;
    struct stat made = {};
    if (fstat(fd, &made) != 0 || made.st_uid != target.st_uid) {
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (fstat(fd, &made) != 0 || made.st_gid != target.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISGID);
    }
    return mode;
}

// Writes the whole file open at `from` (read from its start) into the existing file `to` in place.
// False when any step failed (`to` may then be cut).
bool CopyInto(int from, const std::string& to)
{
    const int out = open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        return false;
    }
    std::vector<char> buffer(TEXT_BUFFER_BYTES);
    bool ok = true;
    for (off_t offset = 0; ok;) {
        const ssize_t n = pread(from, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        offset += n;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    return close(out) == 0 && ok;
}

int CloseChecked(int fd)
{
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    return close(fd);
}

}  // namespace

// The stream buffer of AtomicFile::Buffer: collects small pieces and hands them to WriteAll.
class AtomicFile::Buffered : public std::streambuf {
public:
    explicit Buffered(AtomicFile& file) : file_(file), bytes_(TEXT_BUFFER_BYTES)
    {
        setp(bytes_.data(), bytes_.data() + bytes_.size());
    }

    bool Flush()
    {
        const size_t pending = static_cast<size_t>(pptr() - pbase());
        setp(bytes_.data(), bytes_.data() + bytes_.size());
        return pending == 0 || file_.WriteAll(bytes_.data(), pending);
    }

protected:
    int_type overflow(int_type c) override
    {
        if (!Flush()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const size_t count = static_cast<size_t>(n);
        if (count <= static_cast<size_t>(epptr() - pptr())) {
            std::memcpy(pptr(), s, count);
            pbump(static_cast<int>(count));
            return n;
        }
        // Larger than what is left: write what is held, then the piece itself.
        if (!Flush() || !file_.WriteAll(s, count)) {
            return 0;
        }
        return n;
    }

    int sync() override { return Flush() ? 0 : -1; }

private:
    AtomicFile& file_;
    std::vector<char> bytes_;
};

AtomicFile::AtomicFile(NewFile kind) : kind_(kind) {}

AtomicFile::~AtomicFile() { Abort(); }

bool AtomicFile::Open(const std::string& path)
{
    Abort();
    path_ = path;
    failed_ = false;
    struct stat target = {};
    const bool exists = lstat(path.c_str(), &target) == 0;
    if (exists && !S_ISREG(target.st_mode)) {
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE);
        target_ = fd_ >= 0 ? Target::IN_PLACE : Target::NONE;
        return fd_ >= 0;
    }
    // A file that this process may not write is not replaced by one it may, though the directory
    // would allow the rename: it fails as opening it in place would.
    if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
    }
    RemoveAbandonedTemps(path);
    if (kind_ == NewFile::UNNAMED_FIRST) {
        fd_ = CreateUnnamedBeside(path);
        // A kernel or file system without unnamed files says so in one of these ways (an old
        // kernel opens the directory itself); anything else is the directory's own answer.
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return OpenInPlaceAfter(errno, exists);
        }
    }
    if (fd_ >= 0) {
        target_ = Target::UNNAMED;
    } else {
        fd_ = CreateNamedBeside(path, &tempPath_);
        if (fd_ < 0) {
            return OpenInPlaceAfter(errno, exists);
        }
        target_ = Target::NAMED;
    }
    // The new file replaces the old one: it keeps the old one's permission bits, and its owner and
    // group where this process may give them (root may; anyone may give a group they belong to), so
    // that a run as root leaves a user's result theirs. Set-ID bits are kept only with the owner or
    // group they belong to. The ownership goes first: fchown clears those bits.
    if (exists && (!KeepOwner(fd_, target) || fchmod(fd_, ModeToKeep(fd_, target)) != 0)) {
        const int err = errno;
        Abort();
        errno = err;
        return false;
    }
    return true;
}

bool AtomicFile::OpenInPlace(const std::string& path)
{
    Abort();
    path_ = path;
    failed_ = false;
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, NEW_FILE_MODE);
    target_ = fd_ >= 0 ? Target::IN_PLACE : Target::NONE;
    return fd_ >= 0;
}

bool AtomicFile::OpenInPlaceAfter(int err, bool exists)
{
    if (err != EACCES || !exists) {
        errno = err;
        return false;
    }
    // A directory that takes no new file, holding a file that may be written: in place, as
    // before, rather than not at all.
    fd_ = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    target_ = fd_ >= 0 ? Target::IN_PLACE : Target::NONE;
    return fd_ >= 0;
}

bool AtomicFile::WriteAll(const char* data, size_t size)
{
    while (!failed_ && size > 0) {
        const ssize_t n = write(fd_, data, std::min<size_t>(size, SSIZE_MAX));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed_ = true;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return !failed_;
}

// A write of a large piece spends most of its time, on a machine where fresh page-cache pages are
// costly to hand out (a virtual machine whose free memory went back to its host), allocating the
// file's pages one by one under the file's lock. Faults in a shared mapping of the file allocate
// them on several threads at once (a 1 GiB output: 0.2-0.5 s instead of 0.6-2.8 s here). The
// blocks are reserved first, so that no fault can run out of space (which would raise SIGBUS);
// only an unnamed file, which no other process can open and truncate under the mapping, is
// written so. False, with the file as before, where the file system cannot reserve or map it;
// the caller then writes.
bool AtomicFile::WriteMapped(const char* data, size_t size)
{
    if (target_ != Target::UNNAMED || size < MAPPED_WRITE_BYTES) {
        return false;
    }
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    const long page = sysconf(_SC_PAGESIZE);
    if (at < 0 || page <= 0 || size > static_cast<size_t>(std::numeric_limits<off_t>::max() - at)) {
        return false;
    }
    const off_t start = at / page * page;
    const size_t lead = static_cast<size_t>(at - start);
    if (fallocate(fd_, 0, at, static_cast<off_t>(size)) != 0) {
        // Whatever a partial reservation left past the bytes written so far goes again.
        (void)ftruncate(fd_, at);
        return false;
    }
    void* mapping = mmap(nullptr, lead + size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, start);
    if (mapping == MAP_FAILED) {
        (void)ftruncate(fd_, at);
        return false;
    }
    ParallelCopy(static_cast<char*>(mapping) + lead, data, size);
    (void)munmap(mapping, lead + size);
    if (lseek(fd_, at + static_cast<off_t>(size), SEEK_SET) < 0) {
        failed_ = true;
    }
    return true;
}

bool AtomicFile::Write(const void* data, size_t size)
{
    if (fd_ < 0) {
        return false;
    }
    if (buffer_ != nullptr && !buffer_->Flush()) {
        return false;
    }
    if (!failed_ && WriteMapped(static_cast<const char*>(data), size)) {
        return !failed_;
    }
    return WriteAll(static_cast<const char*>(data), size);
}

std::streambuf* AtomicFile::Buffer()
{
    if (buffer_ == nullptr) {
        buffer_ = std::make_unique<Buffered>(*this);
    }
    return buffer_.get();
}

bool AtomicFile::Commit()
{
    if (fd_ < 0) {
        return false;
    }
    if (buffer_ != nullptr) {
        (void)buffer_->Flush();
    }
    if (failed_) {
        Abort();
        return false;
    }
    if (target_ == Target::IN_PLACE) {
        const int fd = fd_;
        fd_ = -1;
        target_ = Target::NONE;
        buffer_.reset();
        return CloseChecked(fd) == 0;
    }
    // The close reports what a file system writes back only then (NFS does), so it is checked
    // before the file replaces anything; a second descriptor keeps the flock (it belongs to the
    // open file, not the descriptor) until the rename is done, and reads the file back for a copy.
    const int held = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (held < 0) {
        failed_ = true;
        Abort();
        return false;
    }
    const bool closed = CloseChecked(fd_) == 0;
    fd_ = held;
    if (!closed || (target_ == Target::UNNAMED && !LinkBeside(fd_, path_, &tempPath_))) {
        failed_ = true;
        Abort();
        return false;
    }
    // rename cannot replace a mount point (a file bind-mounted over the target, as containers do,
    // EBUSY), nor another user's file in a sticky directory such as /tmp (EPERM), which may still
    // be writable: the complete new file is copied into the target in place.
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
        if ((errno != EBUSY && errno != EPERM) || !CopyInto(fd_, path_)) {
            failed_ = true;
            Abort();
            return false;
        }
        (void)unlink(tempPath_.c_str());
    }
    tempPath_.clear();
    (void)CloseChecked(fd_);
    fd_ = -1;
    target_ = Target::NONE;
    buffer_.reset();
    return true;
}

void AtomicFile::Abort()
{
    // The name goes while the lock is still held, so that no other writer ever finds it unlocked.
    if (!tempPath_.empty()) {
        (void)unlink(tempPath_.c_str());
        tempPath_.clear();
    }
    if (fd_ >= 0) {
        (void)CloseChecked(fd_);
        fd_ = -1;
    }
    target_ = Target::NONE;
    buffer_.reset();
}

std::string WriteDestination(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        const std::string name = NameOf(current);
        char* real = realpath((name.empty() || name == "." || name == ".." ? current : DirectoryOf(current)).c_str(),
                              nullptr);
        if (real == nullptr) {
            return "";
        }
        std::string resolved = real;
        std::free(real);
        if (name.empty() || name == "." || name == "..") {
            return resolved;
        }
        resolved += (resolved == "/" ? "" : "/") + name;
        struct stat info = {};
        if (lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return resolved;
        }
        std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
        const ssize_t length = readlink(resolved.c_str(), target.data(), target.size() - 1);
        if (length <= 0) {
            return "";
        }
        const std::string link(target.data(), static_cast<size_t>(length));
        current = link[0] == '/' ? link : DirectoryOf(resolved) + "/" + link;
    }
    return "";
}

WriteResult WriteWholeFile(const std::string& path, const void* data, uint64_t size)
{
    AtomicFile file;
    if (!file.Open(path)) {
        return WriteResult::OPEN_FAILED;
    }
    if (size > 0 && (data == nullptr || size > SIZE_MAX || !file.Write(data, static_cast<size_t>(size)))) {
        file.Abort();
        return WriteResult::WRITE_FAILED;
    }
    return file.Commit() ? WriteResult::OK : WriteResult::WRITE_FAILED;
}

// ---- Case lock ---------------------------------------------------------------------------------

namespace {

struct HeldLock {
    int fd = -1;  // -1: the directory could not hold a lock file; nothing is locked
    unsigned depth = 0;
    // A thread of this process is taking the lock from another process, without g_locksMutex.
    bool acquiring = false;
    // The process that took it. A child made by fork inherits the table and the descriptor, but
    // is another process: it must wait for the lock like any other, not count itself a holder
    // (flock on the inherited open file would succeed at once, and its last release would remove
    // the file that the parent still holds).
    pid_t owner = 0;
};

bool InheritedOverFork(const HeldLock& held) { return held.owner != getpid(); }

// Locks held by this process, by lock file path. flock belongs to the open file, so a second open
// of the same file in this process would wait for the first: the process takes each lock once and
// counts the levels. The mutex guards the map only; a thread that waits for another process waits
// without it, so the other locks of the process can still be taken and given back meanwhile (a
// release held up behind that wait could be the very thing the other process waits for).
std::mutex g_locksMutex;
std::condition_variable g_locksChanged;
std::map<std::string, HeldLock> g_locks;

int OpenLockFile(const std::string& path)
{
    // Close-on-exec: a program that a host starts while holding the lock must not keep it.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, NEW_FILE_MODE);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        // A lock file that another user created, or a read-only directory: a read-only
        // descriptor takes the lock just as well.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    return fd;
}

bool SameFile(int fd, const std::string& path)
{
    struct stat opened = {};
    struct stat named = {};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// Opens and locks the lock file at `path`; -1 (errno set) when it cannot. The holder removes the
// file before it lets go (ReleaseCaseLock), so a process that waited may wake up holding a file
// that no longer has a name: it then starts again with the file now at `path`. Says once that it
// waits.
int OpenAndLock(const std::string& name, const std::string& path)
{
    bool announced = false;
    for (;;) {
        const int fd = OpenLockFile(path);
        if (fd < 0) {
            return -1;
        }
        int status = flock(fd, LOCK_EX | LOCK_NB);
        if (status != 0 && errno == EWOULDBLOCK) {
            if (!announced) {
                std::cerr << "qel_profiling: another run of case " << name << " in this directory holds " << path
                          << "; waiting for it to end" << std::endl;
                announced = true;
            }
            do {
                status = flock(fd, LOCK_EX);
            } while (status != 0 && errno == EINTR);
        }
        if (status != 0) {
            const int err = errno;
            (void)close(fd);
            errno = err;
            return -1;
        }
        if (SameFile(fd, path)) {
            return fd;
        }
        (void)close(fd);
    }
}

}  // namespace

std::string CaseLockKey(const std::string& name)
{
    char cwd[PATH_MAX + 1] = {};
    const std::string directory = getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) : std::string(".");
    return (directory == "/" ? std::string() : directory) + "/" + NameOf(name) + CASE_LOCK_SUFFIX;
}

std::string AcquireCaseLock(const std::string& name)
{
    const std::string key = CaseLockKey(name);
    std::unique_lock<std::mutex> guard(g_locksMutex);
    // Another thread taking the same lock: this one shares it once it is taken.
    g_locksChanged.wait(guard, [&]() {
        auto it = g_locks.find(key);
        return it == g_locks.end() || !it->second.acquiring || InheritedOverFork(it->second);
    });
    HeldLock& held = g_locks[key];  // std::map keeps the entry in place while others are added
    if (held.depth > 0 && InheritedOverFork(held)) {
        // Closing this copy leaves the parent's lock as it is.
        if (held.fd >= 0) {
            (void)close(held.fd);
        }
        held = HeldLock{};
    }
    if (held.depth++ > 0) {
        return key;
    }
    held.acquiring = true;
    held.owner = getpid();
    guard.unlock();
    const int fd = OpenAndLock(name, key);
    const int err = errno;
    guard.lock();
    held.fd = fd;
    held.acquiring = false;
    g_locksChanged.notify_all();
    if (fd < 0) {
        LOG(INFO) << "no lock for case " << name << ": " << key << " cannot be locked (" << std::strerror(err) << ")";
    }
    return key;
}

bool ReleaseCaseLock(const std::string& key)
{
    std::unique_lock<std::mutex> guard(g_locksMutex);
    // A level is given back only once the lock it counts is taken.
    g_locksChanged.wait(guard, [&]() {
        auto it = g_locks.find(key);
        return it == g_locks.end() || !it->second.acquiring || InheritedOverFork(it->second);
    });
    auto it = g_locks.find(key);
    if (it == g_locks.end() || InheritedOverFork(it->second)) {
        return false;
    }
    if (--it->second.depth == 0) {
        if (it->second.fd >= 0) {
            // Removed while still held, so that no run leaves the file behind; a waiter that then
            // gets the old file sees that it has no name and takes the new one. Closing the only
            // descriptor of the open file releases the flock.
            (void)unlink(key.c_str());
            (void)close(it->second.fd);
        }
        g_locks.erase(it);
    }
    return true;
}

CaseLock::CaseLock(const std::string& name) : key_(AcquireCaseLock(name)) {}

CaseLock::~CaseLock() { (void)ReleaseCaseLock(key_); }

bool ReadRegularFile(int fd, uint64_t limit, std::string* text, std::string* why)
{
    struct stat info = {};
    if (fstat(fd, &info) != 0) {
        *why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = "is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > limit) {
        *why = "is larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    text->reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *why = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (text->size() + static_cast<size_t>(n) > limit) {
            *why = "is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace qel_profiling

extern "C" QEL_EXPORT int QelLockCase(const char* name)
{
    if (name == nullptr || *name == '\0') {
        return 1;
    }
    (void)qel_profiling::AcquireCaseLock(name);
    return 0;
}

extern "C" QEL_EXPORT int QelUnlockCase(const char* name)
{
    if (name == nullptr || *name == '\0') {
        return 1;
    }
    return qel_profiling::ReleaseCaseLock(qel_profiling::CaseLockKey(name)) ? 0 : 1;
}

extern "C" QEL_EXPORT int QelWriteWholeFile(const char* path, const void* data, uint64_t size)
{
    if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) {
        errno = EINVAL;
        return 1;
    }
    try {
        switch (qel_profiling::WriteWholeFile(path, data, size)) {
            case qel_profiling::WriteResult::OK:
                return 0;
            case qel_profiling::WriteResult::OPEN_FAILED:
                return 1;
            case qel_profiling::WriteResult::WRITE_FAILED:
                return 2;
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    return 2;
}
