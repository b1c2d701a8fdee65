// Bulk transfers whose every byte is counted at both ends, for the benchmark scripts' throughput
// rows (a time-limited iperf3 run leaves the bytes still in flight at its end uncounted, so its sent
// and received totals differ even over bare loopback):
//
//   core_bench_bulk sink [ADDRESS]
//       prints its port on 127.0.0.1 (or the IPv4 ADDRESS: one behind a tunnel), then for each connection reads frames ([4-byte length][8-byte
//       sequence number][payload]) until an empty one, checking that the sequence counts up, and
//       answers the payload bytes it received (8 bytes) before closing
//   core_bench_bulk send PORT STREAMS SECONDS [SOCKS5-PORT]
//       STREAMS connections to 127.0.0.1:PORT (through a SOCKS5 proxy's CONNECT when given), each
//       sending frames for SECONDS, then the empty frame; prints "sent N received M seconds S"
//       once every stream's answer is in, and exits 1 when an answer differs from what it sent
//
//   core_bench_bulk lossy PORT LOSS
//       a UDP relay: prints its port on 127.0.0.1 and passes datagrams between each client address
//       that sends to it (through a socket of its own) and 127.0.0.1:PORT, dropping each, in either
//       direction, with probability LOSS (0.01 for 1 %)
//
// No half-close is needed, so every relay carries the end of a transfer the same way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/driver/blocking_io.h"

namespace {

constexpr size_t kFrame = 128 * 1024;
constexpr size_t kHeader = 12;

using bench::Connect;
using bench::ReadFull;
using bench::WriteFull;

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy on port.
int ConnectSocks(uint16_t port, uint16_t target) {
    int fd = Connect(port);
    if (fd < 0) return -1;
    unsigned char reply[10];
    const unsigned char hello[] = {5, 1, 0};
    const unsigned char req[] = {5,
                                 1,
                                 0,
                                 1,
                                 127,
                                 0,
                                 0,
                                 1,
                                 static_cast<unsigned char>(target >> 8),
                                 static_cast<unsigned char>(target)};
    if (!WriteFull(fd, hello, sizeof hello) || !ReadFull(fd, reply, 2) || reply[1] != 0 ||
        !WriteFull(fd, req, sizeof req) || !ReadFull(fd, reply, 10) || reply[1] != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Serve(int fd) {
    std::vector<char> buf(kFrame);
    uint64_t got = 0, want = 0;
    bool ok = true;
    for (;;) {
        unsigned char h[kHeader];
        if (!ReadFull(fd, h, kHeader)) {
            ok = false;
            break;
        }
        uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        uint64_t seq;
        std::memcpy(&seq, h + 4, 8);
        if (len == 0) break;
        if (len > kFrame || seq != want) {
            std::fprintf(stderr, "sink: frame %llu after %llu bytes has length %u and number %llu\n",
                         static_cast<unsigned long long>(want), static_cast<unsigned long long>(got), len,
                         static_cast<unsigned long long>(seq));
            ok = false;
            break;
        }
        if (!ReadFull(fd, buf.data(), len)) {
            ok = false;
            break;
        }
        uint64_t mark;
        std::memcpy(&mark, buf.data(), 8);
        if (mark != seq) {
            std::fprintf(stderr, "sink: frame %llu after %llu bytes holds the mark of %llu\n",
                         static_cast<unsigned long long>(want), static_cast<unsigned long long>(got),
                         static_cast<unsigned long long>(mark));
            ok = false;
            break;
        }
        want++;
        got += len;
    }
    // A broken stream answers a count that cannot match.
    uint64_t answer = ok ? got : ~uint64_t{0};
    WriteFull(fd, &answer, sizeof answer);
    ::close(fd);
}

int Sink(const char* address) {
    uint16_t port = 0;
    int l = bench::ListenLoopback(&port, address);
    if (l < 0) {
        std::perror("sink");
        return 1;
    }
    std::printf("%u\n", port);
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(l, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(Serve, fd).detach();
    }
}

int Send(uint16_t port, int streams, double seconds, uint16_t socks) {
    using Clock = std::chrono::steady_clock;
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; s++) {
        threads.emplace_back([&] {
            int fd = socks ? ConnectSocks(socks, port) : Connect(port);
            if (fd < 0) {
                std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
                failed = true;
                return;
            }
            std::vector<char> frame(kHeader + kFrame, 'b');
            frame[0] = static_cast<char>(kFrame >> 24);
            frame[1] = static_cast<char>(kFrame >> 16);
            frame[2] = static_cast<char>(kFrame >> 8);
            frame[3] = static_cast<char>(kFrame);
            uint64_t seq = 0, mine = 0;
            while (Clock::now() < until) {
                std::memcpy(frame.data() + 4, &seq, 8);
                std::memcpy(frame.data() + kHeader, &seq, 8);
                if (!WriteFull(fd, frame.data(), frame.size())) {
                    std::fprintf(stderr, "write after %llu bytes: %s\n",
                                 static_cast<unsigned long long>(mine), std::strerror(errno));
                    failed = true;
                    ::close(fd);
                    return;
                }
                seq++;
                mine += kFrame;
            }
            char end[kHeader] = {};
            uint64_t answer = 0;
            if (!WriteFull(fd, end, sizeof end) || !ReadFull(fd, &answer, sizeof answer)) {
                std::fprintf(stderr, "no count after %llu bytes: %s\n", static_cast<unsigned long long>(mine),
                             std::strerror(errno));
                failed = true;
            } else if (answer != mine) {
                failed = true;
            }
            sent += mine;
            received += answer == ~uint64_t{0} ? 0 : answer;
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sent %llu received %llu seconds %.6f\n", static_cast<unsigned long long>(sent.load()),
                static_cast<unsigned long long>(received.load()), elapsed);
    return failed ? 1 : 0;
}

int BoundUdp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

int Lossy(uint16_t upstream, double loss) {
    int front = BoundUdp();
    if (front < 0) return 1;
    sockaddr_in self{}, server{};
    socklen_t len = sizeof self;
    ::getsockname(front, reinterpret_cast<sockaddr*>(&self), &len);
    std::printf("%u\n", ntohs(self.sin_port));
    std::fflush(stdout);
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(upstream);
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> draw(0, 1);
    std::vector<char> buf(65536);
    // Each client address has a socket of its own towards the server, so that the server tells the
    // clients apart and every answer goes back to the client it is for.
    struct Flow {
        sockaddr_in client;
        int back;
    };
    std::vector<Flow> flows;
    std::vector<pollfd> p;
    for (;;) {
        p.assign(1, {front, POLLIN, 0});
        for (const Flow& f : flows) p.push_back({f.back, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return 1;
        if (p[0].revents & POLLIN) {
            sockaddr_in client{};
            socklen_t fl = sizeof client;
            ssize_t n = ::recvfrom(front, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &fl);
            const Flow* flow = nullptr;
            for (const Flow& f : flows) {
                if (f.client.sin_port == client.sin_port && f.client.sin_addr.s_addr == client.sin_addr.s_addr)
                    flow = &f;
            }
            if (n > 0 && !flow) {
                int back = BoundUdp();
                if (back < 0) return 1;
                flows.push_back({client, back});
                flow = &flows.back();
            }
            if (n > 0 && draw(rng) >= loss)
                ::sendto(flow->back, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        }
        for (size_t i = 1; i < p.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            const Flow& f = flows[i - 1];
            ssize_t n = ::recv(f.back, buf.data(), buf.size(), 0);
            if (n > 0 && draw(rng) >= loss)
                ::sendto(front, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&f.client), sizeof f.client);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed connection is an error to report, not the end
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sink" && (argc == 2 || argc == 3)) return Sink(argc == 3 ? argv[2] : nullptr);
    if (mode == "send" && (argc == 5 || argc == 6)) {
        return Send(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]),
                    argc == 6 ? static_cast<uint16_t>(std::atoi(argv[5])) : 0);
    }
    if (mode == "lossy" && argc == 4) return Lossy(static_cast<uint16_t>(std::atoi(argv[2])), std::atof(argv[3]));
    std::fprintf(stderr,
                 "usage: core_bench_bulk sink [ADDRESS] | send PORT STREAMS SECONDS [SOCKS5-PORT] | lossy PORT LOSS\n");
    return 2;
}
