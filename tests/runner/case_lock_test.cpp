// The per-case lock between processes (QelLockCase, QelUnlockCase, and RunKernel, which holds it
// for its run): re-entrant within the process, exclusive between processes, one waiting line.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../support/qel_test_support.h"
#include "qel_profiling.h"

namespace qel_test {
namespace {

const char* const LOCK_FILE = "k_workspace.data.lock";

// Whether another process finds the lock file of case k taken (a missing file is not taken).
bool TakenForAnotherProcess()
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(LOCK_FILE, O_RDONLY);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

class CaseLock : public testing::Test {
protected:
    ScopedWorkDir dir_;
};

TEST_F(CaseLock, ReentrantInTheProcessAndReleasedByTheLastLevel)
{
    ASSERT_EQ(QelLockCase("kernel_meta/k"), 0);  // named after the part behind the last '/'
    EXPECT_TRUE(FileExists(LOCK_FILE));
    EXPECT_TRUE(TakenForAnotherProcess());
    ASSERT_EQ(QelLockCase("k"), 0);  // a second level, not a wait for itself
    EXPECT_EQ(QelUnlockCase("k"), 0);
    EXPECT_TRUE(TakenForAnotherProcess());
    EXPECT_EQ(QelUnlockCase("k"), 0);
    EXPECT_FALSE(TakenForAnotherProcess());
    EXPECT_FALSE(FileExists(LOCK_FILE));  // the holder removes it as it lets go
    EXPECT_EQ(QelUnlockCase("k"), 1);
}

TEST_F(CaseLock, NullOrEmptyNameIsRefused)
{
    EXPECT_EQ(QelLockCase(nullptr), 1);
    EXPECT_EQ(QelLockCase(""), 1);
    EXPECT_EQ(QelUnlockCase(nullptr), 1);
}

// Another process holds the lock; this one says once that it waits, and the other lets go when it
// has read that line, so the wait is certain and ends.
TEST_F(CaseLock, SecondProcessWaitsAfterOneLine)
{
    int locked[2];
    int err[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(locked[0]);
        close(err[1]);
        QelLockCase("k");
        (void)!write(locked[1], "L", 1);
        std::string seen;
        char c = 0;
        while (read(err[0], &c, 1) == 1) {
            seen.push_back(c);
            if (c == '\n') {
                break;
            }
        }
        WriteFile("seen.txt", seen);
        QelUnlockCase("k");
        _exit(0);
    }
    close(locked[1]);
    close(err[0]);
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    const int savedStderr = dup(2);
    dup2(err[1], 2);
    const int status = QelLockCase("k");
    dup2(savedStderr, 2);
    close(savedStderr);
    close(err[1]);
    int exitStatus = 0;
    waitpid(holder, &exitStatus, 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(TakenForAnotherProcess());
    EXPECT_EQ(QelUnlockCase("k"), 0);
    EXPECT_EQ(ReadFile("seen.txt"), "qel_profiling: another run of case k in this directory holds " + dir_.Path() +
                                        "/" + LOCK_FILE + "; waiting for it to end\n");
}

// A thread that waits for another process's lock of case y must not hold up this process's other
// locks: here the other process lets go of y only once this one has given back x, so a release of x
// that waited behind the wait for y would never come (the other process gives up after a while and
// says so in its exit status).
TEST_F(CaseLock, WaitingForOneCaseHoldsUpNoOtherCaseOfTheProcess)
{
    ASSERT_EQ(QelLockCase("x"), 0);
    int held[2];
    int go[2];
    int err[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        QelLockCase("y");
        (void)!write(held[1], "L", 1);
        pollfd wait = {go[0], POLLIN, 0};
        const int code = poll(&wait, 1, 30000) == 1 ? 0 : 2;
        QelUnlockCase("y");
        _exit(code);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    const int savedStderr = dup(2);
    dup2(err[1], 2);
    std::thread waiter([] {
        QelLockCase("y");
        QelUnlockCase("y");
    });
    std::string line;
    while (read(err[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    dup2(savedStderr, 2);
    close(savedStderr);
    EXPECT_NE(line.find("another run of case y"), std::string::npos) << line;
    EXPECT_EQ(QelUnlockCase("x"), 0);
    (void)!write(go[1], "G", 1);
    waiter.join();
    int exitStatus = 0;
    waitpid(holder, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << "x was given back only after y";
    for (int fd : {held[0], held[1], go[0], go[1], err[0], err[1]}) {
        close(fd);
    }
}

// A child made by fork while the parent holds the lock is another process: it waits for the parent
// like any other process, and takes the lock once the parent lets go.
TEST_F(CaseLock, ForkedChildWaitsForTheParentsLock)
{
    ASSERT_EQ(QelLockCase("k"), 0);
    int err[2];
    int got[2];
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(got), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        close(err[1]);
        QelLockCase("k");
        (void)!write(got[1], "G", 1);
        _exit(QelUnlockCase("k") == 0 && TakenForAnotherProcess() == false ? 0 : 3);
    }
    close(err[1]);
    close(got[1]);
    std::string line;
    char c = 0;
    while (read(err[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    EXPECT_NE(line.find("another run of case k"), std::string::npos) << "the child did not wait: " << line;
    EXPECT_TRUE(TakenForAnotherProcess());
    EXPECT_EQ(QelUnlockCase("k"), 0);
    EXPECT_EQ(read(got[0], &c, 1), 1);
    int exitStatus = 0;
    waitpid(child, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    EXPECT_FALSE(FileExists(LOCK_FILE));
    close(err[0]);
    close(got[0]);
}

}  // namespace
}  // namespace qel_test
