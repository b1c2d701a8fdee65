#pragma once

// Test helpers for the local proxy servers: a blocking loopback client, curl through a proxy, and
// the LAN lists opened for the tests' loopback clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/ports.h"

namespace core::httplistener::testing {

// A blocking TCP client on 127.0.0.1 for the test thread.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    bool Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }
    // Reads until the text holds want (or the peer closes, or the wait ends); what came.
    std::string ReadUntil(std::string_view want, std::chrono::seconds wait = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (buffered_.find(want) == std::string::npos) {
            if (!ReadSome(end)) break;
        }
        return buffered_;
    }
    // Reads until n bytes came in all (or the peer closes, or the wait ends).
    void ReadAtLeast(size_t n, std::chrono::seconds wait = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (buffered_.size() < n) {
            if (!ReadSome(end)) break;
        }
    }
    // True when the peer closed the connection (EOF or reset) within the wait.
    bool ClosedByPeer(std::chrono::seconds wait = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + wait;
        while (ReadSome(end)) {
        }
        return eof_;
    }
    // Takes what was read so far.
    std::string Take() { return std::exchange(buffered_, std::string()); }
    // Drops the first n bytes read so far, keeping what came behind them.
    void Consume(size_t n) { buffered_.erase(0, std::min(n, buffered_.size())); }

  private:
    bool ReadSome(std::chrono::steady_clock::time_point end) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffered_.append(buf, size_t(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffered_;
};

struct CurlResult {
    int exitCode = -1;
    std::string body, err;
};

// curl with the given options; the body it printed.
inline CurlResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    tests::ProgramResult r = tests::RunProgram(argv, std::chrono::seconds(60));
    return {r.exitCode, r.out, r.err};
}

// The LAN lists as the configuration's defaults set them, for the test's lifetime.
struct OpenLan {
    OpenLan() {
        inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});
        inbound::SetDisAllowedIPs({});
        inbound::SetSkipAuthPrefixes({});
    }
    ~OpenLan() {
        inbound::SetAllowedIPs({});
        inbound::SetDisAllowedIPs({});
        inbound::SetSkipAuthPrefixes({});
    }
};

// A port that was free a moment ago (below the range outgoing connections take theirs from).
inline uint16_t SyncFreePort() { return tests::support::FreePort(); }

inline uint16_t PortOf(const std::string& address) {
    return uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
}

}  // namespace core::httplistener::testing
