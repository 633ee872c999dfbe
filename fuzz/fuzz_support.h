// Shared pieces of the fuzz targets: a private scratch directory that each input runs in, file
// helpers, and FUZZ_CHECK, which turns a broken invariant into an abort that libFuzzer (and the
// regression driver) report as a failure with the input that caused it.
//
// Each target runs an input inside the scratch directory and returns to the previous working
// directory afterwards, so relative corpus and artifact paths given to libFuzzer keep working.
#ifndef QEL_FUZZ_FUZZ_SUPPORT_H_
#define QEL_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define FUZZ_CHECK(cond, what)                                                                       \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", __FILE__, __LINE__, #cond,   \
                         std::string(what).c_str());                                                 \
            std::abort();                                                                            \
        }                                                                                            \
    } while (0)

namespace qel_fuzz {

// The process's scratch directory, made on first use and removed when the process exits.
class Scratch {
public:
    static const std::string& Dir()
    {
        // Never destroyed, so the exit handler below can still read it.
        static const std::string* dir = Make();
        return *dir;
    }

    // Removes everything inside the scratch directory (not the directory itself).
    static void Empty() { ::nftw(Dir().c_str(), RemoveBelow, 16, FTW_DEPTH | FTW_PHYS); }

private:
    static const std::string* Make()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qel_fuzz_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] { ::nftw(Dir().c_str(), RemoveAll, 16, FTW_DEPTH | FTW_PHYS); });
        return new std::string(pattern);
    }

    static int RemoveAll(const char* path, const struct stat*, int, struct FTW*)
    {
        ::remove(path);
        return 0;
    }
    static int RemoveBelow(const char* path, const struct stat*, int, struct FTW* ftw)
    {
        if (ftw->level > 0) {
            ::remove(path);
        }
        return 0;
    }
};

// Runs the rest of a scope inside the emptied scratch directory; returns to the previous working
// directory when the scope ends.
class InScratch {
public:
    InScratch() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        Scratch::Empty();
        FUZZ_CHECK(previous_ >= 0 && ::chdir(Scratch::Dir().c_str()) == 0, "cannot enter " + Scratch::Dir());
    }
    ~InScratch()
    {
        FUZZ_CHECK(::fchdir(previous_) == 0, "cannot return to the previous working directory");
        ::close(previous_);
    }
    InScratch(const InScratch&) = delete;
    InScratch& operator=(const InScratch&) = delete;

private:
    int previous_;
};

// Writes size bytes to path (relative to the working directory), creating parent directories.
// False when the file cannot be written (a name that clashes with an earlier one, for instance).
inline bool TryWriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0775);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    FUZZ_CHECK(TryWriteFile(path, data, size), "cannot write " + path);
}

// True when text holds any of the needles: a failure must carry one of the reader's own messages.
inline bool ContainsAny(const std::string& text, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles) {
        if (text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qel_fuzz

#endif  // QEL_FUZZ_FUZZ_SUPPORT_H_
