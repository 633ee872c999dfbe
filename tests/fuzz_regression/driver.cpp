// Regression driver for the fuzz targets: replays inputs through a target's LLVMFuzzerTestOneInput
// in the ordinary build, without libFuzzer, so every committed seed and every past finding runs as
// an ordinary test.
//
//   fuzz_regression_<target> PATH...
//
// A PATH is a file or a directory whose regular files are replayed in name order; a missing
// directory counts as empty (a target may have no findings). A broken invariant aborts inside the
// target after naming the input on standard error. Exits 1 when no input was found at all.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Collect(const std::string& path, std::vector<std::string>* files)
{
    if (!IsDirectory(path)) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files->push_back(path);
        }
        return;
    }
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat st;
            const std::string full = path + "/" + name;
            if (name[0] != '.' && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found.push_back(full);
            }
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
}

bool ReadAll(const std::string& path, std::vector<uint8_t>* bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes->insert(bytes->end(), buf, buf + n);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        Collect(argv[i], &files);
    }
    if (files.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const std::string& file : files) {
        std::vector<uint8_t> bytes;
        if (!ReadAll(file, &bytes)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
        std::fflush(stderr);
        // A non-null pointer even for an empty input, as libFuzzer passes.
        static const uint8_t empty = 0;
        LLVMFuzzerTestOneInput(bytes.empty() ? &empty : bytes.data(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
