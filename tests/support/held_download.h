#pragma once

// A download through the HTTP face of a proxy port that the test reads at its own pace, so the
// connection stays open, partly read, for as long as the case needs. Its receive buffer is small:
// a pause backs the download up into the proxy at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tests::support {

class HeldDownload {
  public:
    // keep: the whole response is kept (Response), not only its head.
    HeldDownload(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                 bool keep = false)
        : keep_(keep) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 32 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(proxyPort);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
        std::string req =
            fmt::format("GET http://{0}:{1}/{2} HTTP/1.1\r\nHost: {0}:{1}\r\nConnection: close\r\n\r\n", host,
                        port, path);
        ok_ = ::write(fd_, req.data(), req.size()) == ssize_t(req.size());
    }
    ~HeldDownload() { ::close(fd_); }
    HeldDownload(const HeldDownload&) = delete;
    HeldDownload& operator=(const HeldDownload&) = delete;

    // Reads until at least n more bytes came, the end, or a wait of ten seconds; false on a failure.
    bool Read(size_t n) {
        char buf[16384];
        for (size_t got = 0; ok_ && !ended_ && got < n;) {
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, 10000) <= 0) return false;
            ssize_t r = ::read(fd_, buf, sizeof(buf));
            if (r < 0) return false;
            if (r == 0) ended_ = true;
            const size_t keep =
                keep_ ? size_t(r) : std::min(size_t(r), 4096 - std::min<size_t>(head_.size(), 4096));
            head_.append(buf, keep);
            total_ += size_t(r);
            got += size_t(r);
        }
        return ok_;
    }
    bool ReadAll() { return Read(SIZE_MAX) && ended_; }
    // The body's bytes so far, past the response header.
    size_t Body() const {
        auto end = head_.find("\r\n\r\n");
        return end == std::string::npos ? 0 : total_ - (end + 4);
    }
    // The first 4096 bytes of the response, or all of it when kept.
    const std::string& Head() const { return head_; }
    // The body so far, when the response is kept.
    std::string BodyBytes() const {
        auto end = head_.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : head_.substr(end + 4);
    }

  private:
    int fd_ = -1;
    bool keep_ = false, ok_ = false, ended_ = false;
    std::string head_;
    size_t total_ = 0;
};

}  // namespace tests::support
