// Datagram blasts whose every datagram is counted and checked at the receiving end, for the
// benchmark scripts' UDP row (iperf3 -u neither speaks SOCKS5 nor looks at what it receives):
//
//   core_bench_udp sink
//       prints its port on 127.0.0.1: UDP for the datagrams and TCP on the same number for the
//       runs' control. A run's sender sends its 8-byte id, blasts, then asks for the count; the
//       sink answers once no datagram has come for a while
//   core_bench_udp send PORT STREAMS SECONDS SIZE [socks:PROXY | to:RELAY] [rate:MBITS]
//       STREAMS sockets, each sending SIZE-byte datagrams to the sink on 127.0.0.1:PORT for SECONDS:
//       through its own UDP ASSOCIATE on the SOCKS5 proxy on port PROXY, or to 127.0.0.1:RELAY (a
//       listener that forwards them to the sink); at MBITS Mbit/s in all (shared by the streams),
//       or as fast as the sockets take them; prints
//       "sent N received M bad B seconds S size Z" and exits 1 when a datagram was mangled,
//       duplicated, cut or none arrived
//
// A datagram is [8-byte run id][4-byte stream][4-byte zero][8-byte sequence][payload], the payload a
// pattern shifted by the sequence number, so a relay that mixes up, truncates or repeats datagrams
// is caught, and lost ones are simply not counted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

using bench::Connect;
using bench::ReadFull;
using bench::WriteFull;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 24;
constexpr size_t kMaxSize = 65000;
constexpr size_t kShift = 251;
constexpr int kBatch = 64;
constexpr int kMaxStreams = 64;
// Socket buffers large enough that a short stall of the proxy is not a loss of ours.
constexpr int kBuffer = 8 << 20;

std::vector<unsigned char> Pattern() {
    std::vector<unsigned char> p(kMaxSize + kShift);
    uint32_t x = 2463534242u;
    for (auto& b : p) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return p;
}

const std::vector<unsigned char>& pattern() {
    static const std::vector<unsigned char> p = Pattern();
    return p;
}

void Fill(unsigned char* d, size_t size, uint64_t run, uint32_t stream, uint64_t seq) {
    std::memcpy(d, &run, 8);
    std::memcpy(d + 8, &stream, 4);
    std::memset(d + 12, 0, 4);
    std::memcpy(d + 16, &seq, 8);
    std::memcpy(d + kHeader, pattern().data() + (seq + stream) % kShift, size - kHeader);
}

void BigBuffers(int fd) {
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
        if (::setsockopt(fd, SOL_SOCKET, opt, &kBuffer, sizeof kBuffer) != 0) {
            ::setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kBuffer, sizeof kBuffer);
        }
    }
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// --- sink ----------------------------------------------------------------------------------------

struct Counts {
    uint64_t received, bad, bytes;
};

class Sink {
public:
    explicit Sink(int fd) : fd_(fd) {}

    // The UDP reader: counts the datagrams of the run asked for, ignores those of earlier runs.
    void Read() {
        std::vector<unsigned char> bufs(static_cast<size_t>(kBatch) * kMaxSize);
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {bufs.data() + static_cast<size_t>(i) * kMaxSize, kMaxSize};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        uint64_t current = 0;
        std::vector<std::vector<uint64_t>> seen(kMaxStreams);
        size_t size = 0;
        for (;;) {
            int n = ::recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;
            last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            uint64_t want = want_.load(std::memory_order_acquire);
            for (int i = 0; i < n; ++i) {
                const unsigned char* d = bufs.data() + static_cast<size_t>(i) * kMaxSize;
                size_t len = msgs[i].msg_len;
                uint64_t run = 0;
                if (len >= 8) std::memcpy(&run, d, 8);
                if (run != want) {
                    if (len < kHeader) bad_.fetch_add(1, std::memory_order_relaxed);
                    continue;  // a straggler of an earlier run
                }
                if (current != want) {
                    for (auto& s : seen) s.clear();
                    size = len;
                    received_.store(0, std::memory_order_relaxed);
                    bad_.store(0, std::memory_order_relaxed);
                    bytes_.store(0, std::memory_order_relaxed);
                    current = want;
                    current_.store(want, std::memory_order_release);
                }
                uint32_t stream = 0;
                uint64_t seq = 0;
                std::memcpy(&stream, d + 8, 4);
                std::memcpy(&seq, d + 16, 8);
                bool ok = len == size && len >= kHeader && stream < kMaxStreams && seq < (uint64_t{1} << 32) &&
                          std::memcmp(d + kHeader, pattern().data() + (seq + stream) % kShift, len - kHeader) == 0;
                if (ok) {
                    auto& bits = seen[stream];
                    if (bits.size() <= seq / 64) bits.resize(seq / 64 + 1024);
                    uint64_t bit = uint64_t{1} << (seq % 64);
                    ok = (bits[seq / 64] & bit) == 0;  // a repeated datagram is a fault, not a gain
                    bits[seq / 64] |= bit;
                }
                if (!ok) {
                    bad_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                received_.fetch_add(1, std::memory_order_relaxed);
                bytes_.fetch_add(len, std::memory_order_relaxed);
            }
        }
    }

    // One run's control connection: the id, then the count once the datagrams have stopped.
    void Control(int c) {
        uint64_t run = 0;
        unsigned char end = 0;
        if (!ReadFull(c, &run, 8)) return;
        want_.store(run, std::memory_order_release);
        if (!WriteFull(c, "k", 1) || !ReadFull(c, &end, 1)) return;
        // Quiet for half a second: what is still queued in the proxy has arrived or is lost.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto idle = Clock::now().time_since_epoch().count() - last_.load(std::memory_order_relaxed);
            if (idle > std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(500)).count()) break;
        }
        Counts out{};
        if (current_.load(std::memory_order_acquire) == run) {
            out = {received_.load(), bad_.load(), bytes_.load()};
        }
        WriteFull(c, &out, sizeof out);
    }

private:
    int fd_;
    std::atomic<uint64_t> want_{0}, current_{0};
    std::atomic<uint64_t> received_{0}, bad_{0}, bytes_{0};
    std::atomic<Clock::rep> last_{0};
};

int RunSink() {
    uint16_t port = 0;
    int l = bench::ListenLoopback(&port);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(port);
    if (l < 0 || u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("sink");
        return 1;
    }
    BigBuffers(u);
    std::printf("%u\n", port);
    std::fflush(stdout);
    static Sink sink(u);
    std::thread([] { sink.Read(); }).detach();
    for (;;) {
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) continue;
        sink.Control(c);  // runs are one at a time
        ::close(c);
    }
}

// --- sender --------------------------------------------------------------------------------------

// A UDP ASSOCIATE on the SOCKS5 proxy at port for the socket fd: the TCP connection that holds it and
// the relay address, or -1.
int Associate(uint16_t proxy, int fd, sockaddr_in* relay) {
    sockaddr_in self{};
    socklen_t sl = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl);
    int c = Connect(proxy);
    if (c < 0) return -1;
    unsigned char reply[10];
    const unsigned char hello[] = {5, 1, 0};
    unsigned char req[10] = {5, 3, 0, 1};
    std::memcpy(req + 4, &self.sin_addr, 4);
    std::memcpy(req + 8, &self.sin_port, 2);
    if (!WriteFull(c, hello, sizeof hello) || !ReadFull(c, reply, 2) || reply[1] != 0 ||
        !WriteFull(c, req, sizeof req) || !ReadFull(c, reply, 10) || reply[1] != 0 || reply[3] != 1) {
        ::close(c);
        return -1;
    }
    *relay = {};
    relay->sin_family = AF_INET;
    std::memcpy(&relay->sin_addr, reply + 4, 4);
    std::memcpy(&relay->sin_port, reply + 8, 2);
    if (relay->sin_addr.s_addr == 0) relay->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return c;
}

struct Stream {
    int fd = -1, control = -1;
    sockaddr_in to{};
    uint64_t sent = 0;
    bool failed = false;
};

// perDatagram: the pace (zero: none); a late sender catches up in batches, never ahead of it. A
// paced batch holds about a millisecond's datagrams: a full one from each of several streams at once
// is a burst that overflows the proxy's socket, and the loss would be the pacing's, not the relay's.
void Blast(Stream* s, uint64_t run, uint32_t index, size_t size, uint16_t target, bool socks, Clock::time_point end,
           Clock::duration perDatagram) {
    const Clock::time_point start = Clock::now();
    // SOCKS5 UDP request header: RSV RSV FRAG ATYP=IPv4 ADDR PORT, then the datagram.
    const size_t head = socks ? 10 : 0;
    std::vector<unsigned char> bufs(static_cast<size_t>(kBatch) * (size + head));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        unsigned char* d = bufs.data() + static_cast<size_t>(i) * (size + head);
        if (socks) {
            const unsigned char h[10] = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                                         static_cast<unsigned char>(target)};
            std::memcpy(d, h, sizeof h);
        }
        iov[i] = {d, size + head};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int batch = kBatch;
    if (perDatagram != Clock::duration::zero()) {
        const auto perMillisecond = std::chrono::milliseconds(1) / perDatagram;
        batch = static_cast<int>(std::clamp<int64_t>(perMillisecond, 1, kBatch));
    }
    while (Clock::now() < end) {
        if (perDatagram != Clock::duration::zero()) {
            const Clock::time_point due = start + perDatagram * static_cast<int64_t>(s->sent);
            if (due >= end) break;
            std::this_thread::sleep_until(due);
        }
        for (int i = 0; i < batch; ++i) {
            Fill(bufs.data() + static_cast<size_t>(i) * (size + head) + head, size, run, index, s->sent + i);
        }
        int n = ::sendmmsg(s->fd, msgs, static_cast<unsigned>(batch), 0);
        if (n < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) continue;
            s->failed = true;
            return;
        }
        // What was not taken is filled again with the same numbers on the next turn.
        s->sent += static_cast<uint64_t>(n);
    }
}

int RunSend(uint16_t port, int streams, int seconds, size_t size, uint16_t socks, uint16_t relay, double mbits) {
    if (streams < 1 || streams > kMaxStreams || size < kHeader || size > kMaxSize || mbits < 0) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    uint64_t run = std::random_device{}() | (uint64_t{std::random_device{}()} << 32) | 1;
    int control = Connect(port);
    unsigned char ok = 0;
    if (control < 0 || !WriteFull(control, &run, 8) || !ReadFull(control, &ok, 1)) {
        std::fprintf(stderr, "no sink control on %u\n", port);
        return 1;
    }
    std::vector<Stream> ss(static_cast<size_t>(streams));
    for (auto& s : ss) {
        s.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = Loopback(0);
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
        BigBuffers(s.fd);
        s.to = Loopback(relay ? relay : port);
        if (socks && (s.control = Associate(socks, s.fd, &s.to)) < 0) {
            std::fprintf(stderr, "UDP ASSOCIATE on %u failed\n", socks);
            return 1;
        }
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&s.to), sizeof s.to) != 0) {
            std::perror("connect");
            return 1;
        }
    }
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    // Each stream's share of the rate, as the time one datagram's bits take at it.
    const Clock::duration perDatagram =
        mbits > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(size) * 8 * streams / (mbits * 1e6)))
                  : Clock::duration::zero();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
        threads.emplace_back(Blast, &ss[static_cast<size_t>(i)], run, static_cast<uint32_t>(i), size, port, socks != 0,
                             end, perDatagram);
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t sent = 0;
    bool failed = false;
    for (auto& s : ss) {
        sent += s.sent;
        failed |= s.failed;
    }
    Counts got{};
    if (!WriteFull(control, "e", 1) || !ReadFull(control, &got, sizeof got)) {
        std::fprintf(stderr, "no count from the sink\n");
        return 1;
    }
    std::printf("sent %llu received %llu bad %llu seconds %.4f size %zu\n", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(got.received), static_cast<unsigned long long>(got.bad), secs, size);
    if (failed) std::fprintf(stderr, "a send failed: %s\n", std::strerror(errno));
    bool good = !failed && got.bad == 0 && got.received > 0 && got.received <= sent && got.bytes == got.received * size;
    for (auto& s : ss) {
        if (s.control >= 0) ::close(s.control);
        ::close(s.fd);
    }
    ::close(control);
    return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sink") return RunSink();
    if (mode == "send" && argc >= 6 && argc <= 8) {
        uint16_t socks = 0, relay = 0;
        double mbits = 0;
        bool good = true;
        for (int i = 6; i < argc; ++i) {
            const std::string opt = argv[i];
            if (opt.starts_with("socks:") && !socks && !relay) {
                socks = static_cast<uint16_t>(std::atoi(opt.c_str() + 6));
                good &= socks != 0;
            } else if (opt.starts_with("to:") && !socks && !relay) {
                relay = static_cast<uint16_t>(std::atoi(opt.c_str() + 3));
                good &= relay != 0;
            } else if (opt.starts_with("rate:") && mbits == 0) {
                mbits = std::atof(opt.c_str() + 5);
                good &= mbits > 0;
            } else {
                good = false;
            }
        }
        if (good) {
            return RunSend(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                           static_cast<size_t>(std::atoi(argv[5])), socks, relay, mbits);
        }
    }
    std::fprintf(stderr,
                 "usage: core_bench_udp sink | send PORT STREAMS SECONDS SIZE [socks:PROXY | to:RELAY] [rate:MBITS]\n");
    return 2;
}
