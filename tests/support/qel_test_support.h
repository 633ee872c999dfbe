// Helpers shared by the in-process tests: a private working directory per test, scoped environment
// variables and small file helpers. Tests run in parallel as separate processes, so each one works
// in its own directory and puts back every variable it changes.
#ifndef QEL_TESTS_SUPPORT_QEL_TEST_SUPPORT_H_
#define QEL_TESTS_SUPPORT_QEL_TEST_SUPPORT_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qel_test {

// Sets (value non-null) or unsets (value null) one environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = std::string(old);
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value)
    {
        if (value == nullptr) {
            unsetenv(name_.c_str());
        } else {
            setenv(name_.c_str(), value, 1);
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory under the system's temporary directory that is the working directory for the
// scope; afterwards the old working directory is back and the directory is gone.
class ScopedWorkDir {
public:
    ScopedWorkDir() : old_(std::filesystem::current_path())
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~ScopedWorkDir()
    {
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    // Absolute, canonical path of the directory.
    std::string Path() const { return std::filesystem::canonical(path_).string(); }

private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing the file; parent directories are created.
inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::path p(path);
    if (p.has_parent_path()) {
        std::filesystem::create_directories(p.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace qel_test

#endif  // QEL_TESTS_SUPPORT_QEL_TEST_SUPPORT_H_
