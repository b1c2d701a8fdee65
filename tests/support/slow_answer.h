#pragma once

// An HTTP server on loopback that answers every request with 204 after a few milliseconds: a
// delay test against it measures more than 0 ms, which a test answered from loopback at once may
// not (and a delay of 0 counts as failed).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tests::support {

class SlowAnswer {
  public:
    SlowAnswer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 16) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                char buf[2048];
                (void)::read(c, buf, sizeof(buf));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                static constexpr std::string_view kAnswer =
                    "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                (void)::write(c, kAnswer.data(), kAnswer.size());
                ::close(c);
            }
        });
    }
    ~SlowAnswer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tests::support
