// The files a run of the run_kernel program writes and reads, run as a user runs it: the
// runner_scale kernel on the simulated device, one or more run_kernel processes in one case
// directory. Each row of the table is one situation that lost or damaged data before: a printf
// directory whose parents are missing, a run killed while it writes a large output, two runs of
// one case at once, a FIFO as input data, and sizes that the staging cannot take (refused without
// the memory they name: the child's peak resident size is checked, not its time).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/qel_test_support.h"
#include "case_files.h"
#include "files.h"

extern char** environ;

namespace qel_test {
namespace {

const std::string INPUT = "\x01\x02\x03\x04\x05\x06\x07\xFF";
const std::string EXPECTED_OUTPUT = "\x06\x07\x08\x09\x0A\x0B\x0C\x04";  // each byte + 5, mod 256
const std::string EXPECTED_PRINTF = "runner_scale: 2 blocks, add 5\n";
const std::string PREVIOUS_RESULT = "the previous, complete result";
// Large enough that writing it takes a while, small enough for a shared test machine.
constexpr uint32_t LARGE_OUTPUT_BYTES = 128U << 20;
// Runs killed while they write it, each at another point.
constexpr int KILLS_WHILE_WRITING = 20;
// The start of the name of a temporary file beside ./out.bin.
const std::string TEMP_PREFIX = std::string(".out.bin") + qel_profiling::TEMP_FILE_MARK;
// A refused run stays far below what the refused sizes would take (2.8 GiB and 4 GiB).
constexpr long REFUSED_RUN_MAX_RSS_KIB = 512L * 1024;

// One started run_kernel process; its standard output and error go to files of the case directory.
struct Child {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

struct Finished {
    int status = -1;  // exit status; -1 when killed by a signal
    int signal = 0;
    long maxRssKiB = 0;
    std::string out;
    std::string err;
};

Child StartRunKernel(const std::string& caseName, int index)
{
    std::vector<std::string> words;
    std::istringstream emulator(QEL_RUN_KERNEL_EMULATOR);
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
    words.push_back(QEL_RUN_KERNEL_PATH);
    words.push_back(caseName);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    Child child;
    child.outPath = "run" + std::to_string(index) + ".out";
    child.errPath = "run" + std::to_string(index) + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(failed);
        child.pid = -1;
    }
    return child;
}

Finished Wait(const Child& child)
{
    Finished done;
    if (child.pid < 0) {
        return done;
    }
    int raw = 0;
    struct rusage usage = {};
    pid_t got;
    do {
        got = wait4(child.pid, &raw, 0, &usage);
    } while (got < 0 && errno == EINTR);
    if (got == child.pid) {
        done.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        done.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        done.maxRssKiB = usage.ru_maxrss;
    }
    done.out = ReadFile(child.outPath);
    done.err = ReadFile(child.errPath);
    std::filesystem::remove(child.outPath);
    std::filesystem::remove(child.errPath);
    return done;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> EntriesStartingWith(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

struct FileCase {
    const char* name;
    // The case as the row needs it, from the standard one.
    std::function<CaseCfg(CaseCfg)> cfg;
    // Prepares files of the case directory before the runs.
    std::function<void()> setup;
    // run_kernel processes started at once, and how many times.
    int runs = 1;
    int rounds = 1;
    // Kill runs with SIGKILL at random points of their write of ./out.bin (KILLS_WHILE_WRITING of
    // them), then run once more to the end.
    bool killWhileWritingOutput = false;
    int status = 0;
    // Text each run's standard error contains ("" : standard error is empty, or holds only the
    // line of a run that waited for the other).
    std::string error;
    // Files and their whole content after the runs.
    std::vector<std::pair<std::string, std::string>> files;
    // Paths that must not exist after the runs.
    std::vector<std::string> absent;
    long maxRssKiB = 0;  // 0: not checked
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class RunKernelFiles : public CaseDirTest, public testing::WithParamInterface<FileCase> {
protected:
    RunKernelFiles()
    {
        for (const char* file : {"runner_scale.json", "runner_scale.o"}) {
            std::filesystem::copy_file(std::string(QEL_RUNNER_KERNEL_DIR) + "/" + file,
                                       std::string("kernel_meta/") + file);
        }
        WriteFile("kernel_meta/in.bin", INPUT);
    }

    // The waiting line of a run that found the other one holding the case's lock.
    std::string WaitingLine() const
    {
        return "qel_profiling: another run of case runner_scale in this directory holds " + dir_.Path() +
               "/runner_scale_workspace.data.lock; waiting for it to end\n";
    }

    // The descriptor entry (/proc/PID/fd/N) through which run `pid` writes the new out.bin: a
    // regular file in the case directory that has no name yet, or has the temporary name of one
    // beside out.bin. "" while there is none.
    std::string NewResultEntry(pid_t pid) const
    {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const std::string here = dir_.Path() + "/";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
            std::error_code unreadable;
            const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
            struct stat info = {};
            if (unreadable || target.rfind(here, 0) != 0 || stat(entry.path().c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode)) {
                continue;
            }
            if (info.st_nlink == 0 || target.find(TEMP_PREFIX) != std::string::npos) {
                return entry.path().string();
            }
        }
        return "";
    }

    // Starts a run and kills it once the new out.bin that it writes holds `killAt` bytes; out.bin
    // holds PREVIOUS_RESULT before. True when the kill came before the rename and out.bin is
    // still the previous result; false when the run was done first (then out.bin must be the whole
    // new result, and holds PREVIOUS_RESULT again on return).
    bool KilledWhileWriting(off_t killAt)
    {
        const Child child = StartRunKernel("runner_scale", 0);
        bool killed = false;
        while (!killed) {
            const std::string entry = NewResultEntry(child.pid);
            struct stat info = {};
            if (!entry.empty() && stat(entry.c_str(), &info) == 0 && info.st_size >= killAt) {
                killed = kill(child.pid, SIGKILL) == 0;
                break;
            }
            siginfo_t ended = {};
            if (waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == child.pid) {
                break;
            }
            const struct timespec pause = {0, 20000};
            nanosleep(&pause, nullptr);
        }
        const Finished done = Wait(child);
        struct stat result = {};
        EXPECT_EQ(stat("out.bin", &result), 0);
        if (result.st_size != static_cast<off_t>(PREVIOUS_RESULT.size()) || ReadFile("out.bin") != PREVIOUS_RESULT) {
            EXPECT_EQ(result.st_size, static_cast<off_t>(LARGE_OUTPUT_BYTES)) << "neither the previous nor the new result";
            WriteFile("out.bin", PREVIOUS_RESULT);
            return false;
        }
        EXPECT_TRUE(killed) << "a run that was not killed left the previous result: " << done.err;
        EXPECT_EQ(done.signal, SIGKILL);
        // This run removed what earlier killed runs left before it started writing; it may have
        // left one of its own, if it was killed between naming its new file and the rename.
        EXPECT_LE(EntriesStartingWith(".", TEMP_PREFIX).size(), 1u);
        return killed && done.signal == SIGKILL;
    }

    ScopedEnv logLevel_{"QUORIX_GLOBAL_LOG_LEVEL", nullptr};
    ScopedEnv noTrace_{"QEL_SIM_TRACE", nullptr};
    ScopedEnv noFailure_{"QEL_SIM_FAIL", nullptr};
};

// The standard case: one 8-byte tensor, the uint8 scalar 5, one 8-byte output; printf decoded.
CaseCfg Standard()
{
    CaseCfg cfg;
    cfg.Tensor("./kernel_meta/in.bin", 8).Scalar(UINT8_TAG, "5").Output(8, "./out.bin");
    cfg.Flag("need_dump_print_wksp", "true").Flag("print_wksp_index", "0");
    return cfg;
}

TEST_P(RunKernelFiles, RunsKeepTheirFilesWhole)
{
    const FileCase& c = GetParam();
    CaseCfg cfg = c.cfg ? c.cfg(CaseCfg()) : Standard();
    WriteCfg(cfg.Text(), "runner_scale");
    if (c.setup) {
        c.setup();
    }
    if (c.killWhileWritingOutput) {
        // Each kill lands at a random point of the write; the seed is printed to repeat a failure.
        const unsigned seed = std::random_device()();
        SCOPED_TRACE("kill points seeded with " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<off_t> point(0, static_cast<off_t>(LARGE_OUTPUT_BYTES) - 1);
        WriteFile("out.bin", PREVIOUS_RESULT);
        int kills = 0;
        for (int attempt = 0; attempt < 2 * KILLS_WHILE_WRITING && kills < KILLS_WHILE_WRITING; ++attempt) {
            kills += KilledWhileWriting(point(random)) ? 1 : 0;
        }
        EXPECT_EQ(kills, KILLS_WHILE_WRITING) << "the runs too often finished writing before the kill";
    }
    for (int round = 0; round < c.rounds; ++round) {
        std::vector<Child> children;
        for (int i = 0; i < c.runs && !c.killWhileWritingOutput; ++i) {
            children.push_back(StartRunKernel("runner_scale", i));
        }
        for (const Child& child : children) {
            const Finished done = Wait(child);
            SCOPED_TRACE("round " + std::to_string(round));
            EXPECT_EQ(done.status, c.status) << done.err;
            if (c.error.empty()) {
                EXPECT_EQ(done.out, RUN_KERNEL_BANNER + EXPECTED_PRINTF);
                if (!done.err.empty()) {
                    EXPECT_EQ(done.err, WaitingLine());
                }
            } else {
                EXPECT_EQ(done.out, RUN_KERNEL_BANNER);
                EXPECT_NE(done.err.find(c.error), std::string::npos) << done.err;
            }
            if (c.maxRssKiB > 0) {
                EXPECT_LT(done.maxRssKiB, c.maxRssKiB);
            }
        }
    }
    for (const auto& file : c.files) {
        EXPECT_EQ(ReadFile(file.first), file.second) << file.first;
    }
    for (const std::string& path : c.absent) {
        EXPECT_FALSE(FileExists(path)) << path;
    }
    // Nothing of the runs' own is left in the case directory: no lock file (but for the one of a
    // killed run, which no longer locks anything and which the next run takes over and removes), no
    // temporary file.
    if (c.killWhileWritingOutput) {
        EXPECT_EQ(EntriesStartingWith(".", "runner_scale_workspace.data"),
                  std::vector<std::string>{"runner_scale_workspace.data.lock"});
        const Finished next = Wait(StartRunKernel("runner_scale", 0));
        EXPECT_EQ(next.status, 0) << next.err;
    }
    EXPECT_TRUE(EntriesStartingWith(".", "runner_scale_workspace.data").empty());
    EXPECT_TRUE(EntriesStartingWith(".", ".out.bin").empty());
}

const std::string INPUT_REFUSED = "Parse .cfg error! Input file read failed: ./kernel_meta/in.bin";

INSTANTIATE_TEST_SUITE_P(
    Files, RunKernelFiles,
    testing::Values(
        FileCase{"NestedMissingPrintfDirectory",
                 [](CaseCfg) { return Standard().Flag("printf_file_path", "\"./pf/a/b\""); },
                 nullptr, 1, 2, false, 0, "",
                 {{"out.bin", EXPECTED_OUTPUT}, {"pf/a/b/runner_scale.txt", EXPECTED_PRINTF}},
                 {"pf/runner_scale.txt", "pf/a/runner_scale.txt", "runner_scale_workspace.data"}},
        FileCase{"KilledWhileWritingALargeOutputKeepsThePreviousResult",
                 [](CaseCfg cfg) {
                     return cfg.Tensor("./kernel_meta/in.bin", 8).Scalar(UINT8_TAG, "5").Output(LARGE_OUTPUT_BYTES,
                                                                                               "./out.bin");
                 },
                 // What a killed run of a version that took no lock on its temporary file left.
                 [] { WriteFile(TEMP_PREFIX + "4242-7", "abandoned"); }, 1, 1, true, 0, "",
                 {{"out.bin", PREVIOUS_RESULT}}, {TEMP_PREFIX + "4242-7"}},
        FileCase{"TwoRunsOfOneCaseAtOnceBothSucceed", nullptr, nullptr, 2, 10, false, 0, "",
                 {{"out.bin", EXPECTED_OUTPUT},
                  {"kernel_meta/runner_scale_printf.data/runner_scale.txt", EXPECTED_PRINTF}},
                 {"runner_scale_workspace.data"}},
        FileCase{"FifoInputIsRefused", nullptr,
                 [] {
                     std::filesystem::remove("kernel_meta/in.bin");
                     ASSERT_EQ(mkfifo("kernel_meta/in.bin", 0644), 0);
                 },
                 1, 1, false, 1, INPUT_REFUSED, {}, {"out.bin"}},
        FileCase{"FifoConfigurationIsRefused", nullptr,
                 [] {
                     std::filesystem::remove("kernel_meta/runner_scale.cfg");
                     ASSERT_EQ(mkfifo("kernel_meta/runner_scale.cfg", 0644), 0);
                 },
                 1, 1, false, 1, "Parse .cfg error! Cfg file open failed.", {}, {"out.bin"}},
        FileCase{"InputLargerThanTheStagingIsRefusedUnread",
                 [](CaseCfg cfg) {
                     return cfg.Tensor("./kernel_meta/in.bin", 3000000000U).Scalar(UINT8_TAG, "5").Output(8,
                                                                                                        "./out.bin");
                 },
                 // Sparse: the file holds the bytes it claims without taking the disk space.
                 [] { ASSERT_EQ(truncate("kernel_meta/in.bin", 3000000000LL), 0); }, 1, 1, false, 1,
                 "Parse .cfg error! Input 0 of 3000000000 bytes is larger than the 2147483647 bytes that the "
                 "staging can copy",
                 {}, {"out.bin"}, REFUSED_RUN_MAX_RSS_KIB},
        FileCase{"OutputLargerThanTheStagingIsRefusedUnallocated",
                 [](CaseCfg cfg) {
                     return cfg.Tensor("./kernel_meta/in.bin", 8).Scalar(UINT8_TAG, "5").Output(4294967295U,
                                                                                               "./out.bin");
                 },
                 nullptr, 1, 1, false, 1,
                 "Parse .cfg error! Output 0 of 4294967295 bytes is larger than the 2147483647 bytes that the "
                 "staging can copy",
                 {}, {"out.bin"}, REFUSED_RUN_MAX_RSS_KIB}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel_test
