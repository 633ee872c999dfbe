// Files written whole or not at all, and the per-case lock between processes.
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "logging/logging.h"
#include "qel_profiling.h"

namespace qel_profiling {
namespace {

constexpr size_t TEXT_BUFFER_BYTES = 1 << 16;
constexpr int TEMP_NAME_ATTEMPTS = 100;
// Room in a temporary file's name for ".", TEMP_FILE_MARK, a pid, "-" and a counter.
constexpr size_t TEMP_NAME_ROOM = 48;
constexpr mode_t NEW_FILE_MODE = 0666;

std::atomic<unsigned> g_tempCounter{0};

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

// Opens a new temporary file beside `path` with O_EXCL, so that nothing already there (a file of
// another run, a planted link) is ever opened. The mode passes through the umask like any new file.
int CreateTempBeside(const std::string& path, std::string* tempPath)
{
    // A target name near the longest a directory entry takes leaves no room for the mark, the pid
    // and the counter: the temporary file then carries the start of the name only.
    std::string name = NameOf(path);
    if (name.size() > NAME_MAX - TEMP_NAME_ROOM) {
        name.resize(NAME_MAX - TEMP_NAME_ROOM);
    }
    const std::string prefix = DirectoryOf(path) + "/." + name + TEMP_FILE_MARK + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        const std::string candidate = prefix + std::to_string(g_tempCounter.fetch_add(1));
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, NEW_FILE_MODE);
        if (fd >= 0) {
            *tempPath = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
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

// Writes the whole file `from` into the existing file `to` in place. False when any step failed
// (`to` may then be cut).
bool CopyInto(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        (void)close(in);
        return false;
    }
    std::vector<char> buffer(TEXT_BUFFER_BYTES);
    bool ok = true;
    while (ok) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            ok = w > 0;
            done += ok ? w : 0;
        }
    }
    (void)close(in);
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

AtomicFile::AtomicFile() = default;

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
        return fd_ >= 0;
    }
    // A file that this process may not write is not replaced by one it may, though the directory
    // would allow the rename: it fails as opening it in place would.
    if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
    }
    fd_ = CreateTempBeside(path, &tempPath_);
    if (fd_ < 0 && errno == EACCES && exists) {
        // A directory that takes no new file, holding a file that may be written: in place, as
        // before, rather than not at all.
        fd_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return fd_ >= 0;
    }
    if (fd_ < 0) {
        return false;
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

bool AtomicFile::Write(const void* data, size_t size)
{
    if (fd_ < 0) {
        return false;
    }
    if (buffer_ != nullptr && !buffer_->Flush()) {
        return false;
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
    const int fd = fd_;
    fd_ = -1;
    const bool closed = CloseChecked(fd) == 0;
    if (failed_ || !closed) {
        failed_ = true;
        Abort();
        return false;
    }
    if (!tempPath_.empty()) {
        // rename cannot replace a mount point (a file bind-mounted over the target, as containers
        // do, EBUSY), nor another user's file in a sticky directory such as /tmp (EPERM), which
        // may still be writable: the complete temporary file is copied into the target in place.
        if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
            if ((errno != EBUSY && errno != EPERM) || !CopyInto(tempPath_, path_)) {
                failed_ = true;
                Abort();
                return false;
            }
            (void)unlink(tempPath_.c_str());
        }
        tempPath_.clear();
    }
    buffer_.reset();
    return true;
}

void AtomicFile::Abort()
{
    if (fd_ >= 0) {
        (void)CloseChecked(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        (void)unlink(tempPath_.c_str());
        tempPath_.clear();
    }
    buffer_.reset();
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
