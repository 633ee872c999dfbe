// Frames of sim_wire.h over the stream socket between the host and the device process, with the
// descriptors that travel with them (the object's memory file, the host's standard output and error).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "device/sim_device.h"
#include "device/sim_wire.h"

namespace qel_sim {
namespace {

// SendFrame writes a whole frame, however many sendmsg calls that takes, and attaches the
// descriptors to the first of them. Receive alternates poll and recvmsg, with the FrameReader
// saying how many bytes it wants and where they go, until the reader leaves kReading or the wait
// runs out. A partial frame stays in the reader, so a caller that gets kIdle calls again with the
// same reader and loses nothing.
constexpr size_t kMaxFds = 3;

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Keeps the descriptors that came with a message (at most kMaxFds), closes the others.
void Collect(struct msghdr& msg, std::vector<int>* fds)
{
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // cmsg_len counts the header too: with three 4-byte descriptors, 12 bytes remain after
        // CMSG_LEN(0) is taken off, so count is 3.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fds->size() < kMaxFds) {
                fds->push_back(fd);
            } else {
                // The kernel has already opened it in this process, so dropping the number without
                // a close would leak it.
                close(fd);
            }
        }
    }
}

}  // namespace

bool SendFrame(int sock, const std::string& frame, const std::vector<int>& fds)
{
    const char* data = frame.data();
    size_t left = frame.size();
    bool first = true;
    while (left > 0) {
        struct iovec iov = {const_cast<char*>(data), left};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (first && !fds.empty() && fds.size() <= kMaxFds) {
            std::memset(control, 0, sizeof(control));
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // With MSG_NOSIGNAL, a peer that is gone makes the call fail instead of raising SIGPIPE,
        // which by default ends the process.
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // Cleared only after bytes went out: an interrupted first call retries with its
        // descriptors, while the rest of a partly sent frame does not carry them twice.
        first = false;
        data += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

Received Receive(int sock, wire::FrameReader* reader, int waitMs, std::vector<int>* fds)
{
    const uint64_t until = waitMs < 0 ? wire::kNoDeadline : NowNs() + static_cast<uint64_t>(waitMs) * 1000000u;
    while (reader->state() == wire::FrameReader::kReading) {
        // Never past the time by which more must arrive, so a frame that stops half-way is late at once.
        uint64_t now = NowNs();
        uint64_t due = std::min(until, reader->DueNs());
        int pollMs = -1;
        if (due != wire::kNoDeadline) {
            // Rounded up, so poll does not wake just short of the due time and spin: 1,200,000 ns
            // left gives 2 ms. The cap keeps the value within an int.
            pollMs = due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999999) / 1000000, 1u << 30));
        }
        struct pollfd ready = {sock, POLLIN, 0};
        int n = poll(&ready, 1, pollMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            reader->Waited(NowNs());
            if (reader->state() == wire::FrameReader::kLate) {
                return Received::kLate;
            }
            if (NowNs() >= until) {
                return Received::kIdle;
            }
            continue;
        }
        const size_t wanted = reader->Wanted();
        struct iovec iov = {reader->Space(), wanted};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // MSG_DONTWAIT sends a stale readiness back to poll, where the deadline holds, instead of
        // blocking here.
        ssize_t got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got >= 0) {
            // Appended before the result is judged; the caller must close what is in the list,
            // whatever is returned.
            Collect(msg, fds);
        }
        if (got <= 0) {
            return Received::kClosed;
        }
        reader->Took(static_cast<size_t>(got), NowNs());
    }
    switch (reader->state()) {
        case wire::FrameReader::kDone: return Received::kFrame;
        case wire::FrameReader::kLate: return Received::kLate;
        default: return Received::kWrong;
    }
}

}  // namespace qel_sim
