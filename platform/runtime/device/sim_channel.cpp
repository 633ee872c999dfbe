// Frames of sim_wire.h over the stream socket between the host and the device process, with the
// descriptors that travel with them (the object's memory file, the host's standard output and error).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/sim_device.h"
#include "device/sim_wire.h"

namespace qel_sim {
namespace {

constexpr size_t kMaxFds = 3;

// Reads exactly n bytes into data, collecting descriptors that arrive; false at the end or an error.
bool ReadAll(int sock, uint8_t* data, size_t n, std::vector<int>* fds)
{
    while (n > 0) {
        struct iovec iov = {data, n};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        for (struct cmsghdr* c = got >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (fds->size() < kMaxFds) {
                    fds->push_back(fd);
                } else {
                    close(fd);
                }
            }
        }
        if (got <= 0) {
            return false;
        }
        data += got;
        n -= static_cast<size_t>(got);
    }
    return true;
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
        ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        first = false;
        data += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

namespace {

Received ReceiveOne(int sock, int waitMs, wire::Header* header, std::string* payload, std::vector<int>* fds)
{
    if (waitMs >= 0) {
        struct pollfd ready = {sock, POLLIN, 0};
        int n = poll(&ready, 1, waitMs);
        if (n == 0 || (n < 0 && errno == EINTR)) {
            return Received::kIdle;
        }
    }
    // Once a frame has begun, the rest follows at once: it was sent whole.
    uint8_t head[wire::kHeaderBytes];
    if (!ReadAll(sock, head, sizeof(head), fds)) {
        return Received::kClosed;
    }
    if (!wire::DecodeHeader(head, header)) {
        return Received::kBad;
    }
    payload->assign(header->length, '\0');
    if (header->length > 0 && !ReadAll(sock, reinterpret_cast<uint8_t*>(&(*payload)[0]), header->length, fds)) {
        return Received::kClosed;
    }
    return Received::kFrame;
}

}  // namespace

Received ReceiveFrame(int sock, int waitMs, wire::Header* header, std::string* payload, std::vector<int>* fds)
{
    fds->clear();
    Received got = ReceiveOne(sock, waitMs, header, payload, fds);
    if (got != Received::kFrame) {
        for (int fd : *fds) {
            close(fd);
        }
        fds->clear();
    }
    return got;
}

}  // namespace qel_sim
