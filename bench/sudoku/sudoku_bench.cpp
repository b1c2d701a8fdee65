// The traffic of scripts/bench/sudoku: bulk streams in either direction whose every byte is checked
// at the receiving end (the Sudoku codecs turn bytes into table look-ups, so a fault shows as wrong
// bytes rather than lost ones, and the payload is random so that the look-ups are too):
//
//   sudoku_bench serve
//       prints its port on 127.0.0.1; each connection starts with 'u' (the client sends frames
//       until an empty one; answered with the count of payload bytes that arrived intact) or 'd'
//       and 4 bytes of milliseconds (frames are sent for that long, then an empty frame whose number
//       is the count of payload bytes sent)
//   sudoku_bench run PORT up|down STREAMS SECONDS
//       STREAMS connections to 127.0.0.1:PORT moving frames for SECONDS; prints "sent N received M
//       seconds S" once every stream has ended, and exits 1 when a stream lost, reordered or
//       changed a byte
//
// A frame is [4-byte length][8-byte number][payload]; the payload of frame k is the random block
// shifted by k, so that a frame repeated, skipped or cut short does not compare equal.

#include <unistd.h>

#include <atomic>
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
constexpr size_t kShifts = 4096;
using Clock = std::chrono::steady_clock;

// kFrame + kShifts random bytes from a fixed seed: the same at both ends.
const std::vector<uint8_t>& Block() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kFrame + kShifts);
        std::mt19937_64 g(0x5D0C0);
        for (size_t i = 0; i < b.size(); i += 8) {
            const uint64_t v = g();
            std::memcpy(b.data() + i, &v, std::min<size_t>(8, b.size() - i));
        }
        return b;
    }();
    return block;
}

const uint8_t* Payload(uint64_t seq) { return Block().data() + seq % kShifts; }

using bench::ReadFull;
using bench::WriteFull;

void Header(uint8_t* h, uint32_t len, uint64_t seq) {
    h[0] = uint8_t(len >> 24);
    h[1] = uint8_t(len >> 16);
    h[2] = uint8_t(len >> 8);
    h[3] = uint8_t(len);
    std::memcpy(h + 4, &seq, 8);
}

// Frames until the end or for the time given; the payload bytes sent, or -1 on a failed write.
int64_t SendFrames(int fd, Clock::time_point until) {
    std::vector<uint8_t> frame(kHeader + kFrame);
    uint64_t seq = 0, sent = 0;
    while (Clock::now() < until) {
        Header(frame.data(), kFrame, seq);
        std::memcpy(frame.data() + kHeader, Payload(seq), kFrame);
        if (!WriteFull(fd, frame.data(), frame.size())) return -1;
        ++seq;
        sent += kFrame;
    }
    uint8_t end[kHeader];
    Header(end, 0, sent);
    return WriteFull(fd, end, sizeof end) ? int64_t(sent) : -1;
}

// Frames until the empty one; the payload bytes that arrived intact (the empty frame's number in
// last), or -1 at the first wrong byte.
int64_t ReceiveFrames(int fd, uint64_t* last) {
    std::vector<uint8_t> buf(kFrame);
    uint64_t got = 0, want = 0;
    for (;;) {
        uint8_t h[kHeader];
        if (!ReadFull(fd, h, kHeader)) return -1;
        const uint32_t len = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
        uint64_t seq;
        std::memcpy(&seq, h + 4, 8);
        if (len == 0) {
            *last = seq;
            return int64_t(got);
        }
        if (len > kFrame || seq != want || !ReadFull(fd, buf.data(), len) ||
            std::memcmp(buf.data(), Payload(seq), len) != 0) {
            std::fprintf(stderr, "frame %llu after %llu bytes is not as sent\n", (unsigned long long)want,
                         (unsigned long long)got);
            return -1;
        }
        ++want;
        got += len;
    }
}

void Serve(int fd) {
    uint8_t mode = 0;
    if (ReadFull(fd, &mode, 1)) {
        if (mode == 'u') {
            uint64_t last = 0;
            const int64_t got = ReceiveFrames(fd, &last);
            const uint64_t answer = got < 0 ? ~uint64_t(0) : uint64_t(got);
            WriteFull(fd, &answer, sizeof answer);
        } else if (mode == 'd') {
            uint32_t ms = 0;
            if (ReadFull(fd, &ms, sizeof ms)) SendFrames(fd, Clock::now() + std::chrono::milliseconds(ms));
            // Until the client has read everything and closed.
            char c;
            while (::read(fd, &c, 1) > 0) {
            }
        }
    }
    ::close(fd);
}

int ServeAll() {
    uint16_t port = 0;
    const int l = bench::ListenLoopback(&port);
    if (l < 0) {
        std::perror("serve");
        return 1;
    }
    Block();
    std::printf("%u\n", port);
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(l, nullptr, nullptr);
        if (fd >= 0) std::thread(Serve, fd).detach();
    }
}

int Run(uint16_t port, bool up, int streams, double seconds) {
    Block();
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) {
        threads.emplace_back([&] {
            const int fd = bench::Connect(port);
            if (fd < 0) {
                std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
                failed = true;
                return;
            }
            if (up) {
                const uint8_t mode = 'u';
                uint64_t answer = 0;
                const int64_t mine = WriteFull(fd, &mode, 1) ? SendFrames(fd, until) : -1;
                if (mine < 0 || !ReadFull(fd, &answer, sizeof answer) || answer != uint64_t(mine)) failed = true;
                sent += mine < 0 ? 0 : uint64_t(mine);
                received += answer == ~uint64_t(0) ? 0 : answer;
            } else {
                uint8_t ask[5] = {'d'};
                const uint32_t ms = uint32_t(seconds * 1000);
                std::memcpy(ask + 1, &ms, 4);
                uint64_t theirs = 0;
                const int64_t got = WriteFull(fd, ask, sizeof ask) ? ReceiveFrames(fd, &theirs) : -1;
                if (got < 0 || uint64_t(got) != theirs) failed = true;
                sent += theirs;
                received += got < 0 ? 0 : uint64_t(got);
            }
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sent %llu received %llu seconds %.6f\n", (unsigned long long)sent.load(),
                (unsigned long long)received.load(), elapsed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 2) return ServeAll();
    if (mode == "run" && argc == 6 && (std::strcmp(argv[3], "up") == 0 || std::strcmp(argv[3], "down") == 0))
        return Run(uint16_t(std::atoi(argv[2])), std::strcmp(argv[3], "up") == 0, std::atoi(argv[4]),
                   std::atof(argv[5]));
    std::fprintf(stderr, "usage: %s serve\n       %s run PORT up|down STREAMS SECONDS\n", argv[0], argv[0]);
    return 2;
}
