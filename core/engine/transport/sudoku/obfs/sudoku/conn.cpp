// The full Sudoku encoding: the per-connection generator, the padding rate, Conn and the pure
// downlink writer.

#include <chrono>
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/obfs/sudoku/pooled.h"
#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

namespace core::sudoku::obfs {

const Error ErrMapMiss = errors::Sentinel("INVALID_SUDOKU_MAP_MISS");

namespace {

// A zero seed would stall xorshift.
constexpr uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ull;

}  // namespace

sudokuRand::sudokuRand(uint64_t seed) : state_(seed ? seed : kZeroSeedReplacement) {}

sudokuRand newSeededRand() {
    uint8_t b[8];
    crypto::RandomBytes(b);
    uint64_t seed = 0;
    for (uint8_t x : b) seed = seed << 8 | x;
    return sudokuRand(seed);
}

uint64_t pickPaddingThreshold(sudokuRand& g, int min, int max) {
    const int lo = std::clamp(min, 0, 100);
    const int hi = std::min(std::max(max, lo), 100);
    const uint64_t L = uint64_t(lo) * (1ull << 31) / 50;
    const uint64_t H = uint64_t(hi) * (1ull << 31) / 50;
    if (H <= L) return L;
    return L + ((H - L) * g.Uint32() >> 32);
}

// A 16-bit draw r scaled onto 0..n-1.
inline uint32_t scale16(uint32_t r, uint32_t n) { return (r & 0xFFFF) * n >> 16; }

size_t encodePortable(const Table& table, sudokuRand& shared, uint64_t threshold, std::span<const uint8_t> p,
                      uint8_t* out) {
    // A copy in registers: the output writes could otherwise alias the generator's state.
    sudokuRand rng = shared;
    struct writeBack {
        sudokuRand& to;
        const sudokuRand& from;
        ~writeBack() { to = from; }
    } back{shared, rng};
    uint8_t* o = out;
    if (p.empty()) return 0;
    const uint32_t* words = table.EncodeWords.data();
    const uint32_t* start = table.EncodeStart.data();
    const uint32_t* count = table.EncodeCount.data();
    // One 16-bit draw picks the puzzle and one the order of its hints.
    auto hints = [&](uint8_t b, uint32_t r) {
        const uint32_t w = words[start[b] + scale16(r, count[b])];
        const auto& perm = kHintOrders[scale16(r >> 16, 24)];
        return std::array<uint8_t, 4>{uint8_t(w >> (8 * perm[0])), uint8_t(w >> (8 * perm[1])),
                                      uint8_t(w >> (8 * perm[2])), uint8_t(w >> (8 * perm[3]))};
    };
    const auto& pool = table.PaddingPool;
    const uint32_t poolSize = uint32_t(pool.size());
    if (threshold == 0 || poolSize == 0) {
        // Two bytes per 64-bit draw, four hint bytes written at once.
        size_t i = 0;
        for (; i + 2 <= p.size(); i += 2) {
            const uint64_t r = rng.Uint64();
            const auto h0 = hints(p[i], uint32_t(r)), h1 = hints(p[i + 1], uint32_t(r >> 32));
            std::memcpy(o, h0.data(), 4);
            std::memcpy(o + 4, h1.data(), 4);
            o += 8;
        }
        if (i < p.size()) {
            const auto h = hints(p[i], uint32_t(rng.Uint64()));
            std::memcpy(o, h.data(), 4);
            o += 4;
        }
        return size_t(o - out);
    }
    // Each padding slot takes 32 bits: 16 decide whether it is kept, 16 pick its byte. The pad byte
    // is always written and kept only when the test passes: a random branch costs more than that.
    const uint32_t keepBelow = uint32_t(std::min<uint64_t>(threshold >> 16, 65536));
    const uint8_t* poolData = pool.data();
    auto pad = [&](uint32_t r) {
        *o = poolData[scale16(r >> 16, poolSize)];
        o += (r & 0xFFFF) < keepBelow;
    };
    for (uint8_t b : p) {
        // Three draws per byte: its puzzle and order and one slot, then four more slots.
        const uint64_t r0 = rng.Uint64(), r1 = rng.Uint64(), r2 = rng.Uint64();
        const auto h = hints(b, uint32_t(r0));
        pad(uint32_t(r0 >> 32));
        pad(uint32_t(r1));
        *o++ = h[0];
        pad(uint32_t(r1 >> 32));
        *o++ = h[1];
        pad(uint32_t(r2));
        *o++ = h[2];
        pad(uint32_t(r2 >> 32));
        *o++ = h[3];
    }
    pad(uint32_t(rng.Uint64()));
    return size_t(o - out);
}

size_t pendingBuffer::Take(std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), Len());
    std::copy_n(data.data() + off, n, p.data());
    off += n;
    if (off == data.size()) {
        // Drained: give the memory back, an idle connection keeps no buffer.
        std::vector<uint8_t>().swap(data);
        off = 0;
    }
    return n;
}

Conn::Conn(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record)
    : wrapConn(std::move(conn)), table_(std::move(table)), recording_(record), rng_(newSeededRand()) {
    paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
}

Task<net::IoResult> writeSudoku(net::Conn& conn, const Table& table, sudokuRand& rng, uint64_t threshold,
                                std::span<const uint8_t> p) {
    size_t done = 0;
    PooledBuf out(9 * std::min(p.size(), kSudokuChunk) + 1 + kEncodeSlack);
    while (done < p.size()) {
        const auto chunk = p.subspan(done, std::min(p.size() - done, kSudokuChunk));
        const size_t n = encodeSudoku(table, rng, threshold, chunk, out.data());
        net::IoResult r = co_await conn.Write({out.data(), n});
        if (r.err) co_return net::IoResult{done, r.err};
        done += chunk.size();
    }
    co_return net::IoResult{done, {}};
}

Task<net::IoResult> Conn::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (!conn_ || !table_) co_return net::IoResult{0, errors::ErrClosedPipe};
    co_return co_await writeSudoku(*conn_, *table_, rng_, paddingThreshold_, p);
}

// Outside the coroutine, so that the loop's state stays in registers. Two passes: the hints are
// first gathered in place without a branch on the random padding (each byte is written and the
// write position moves only for a hint), then every four hints are one byte.
bool Conn::decodeChunk(std::span<uint8_t> in, std::span<uint8_t> p, size_t& delivered) {
    const Table& table = *table_;
    const bool* isHint = table.layout().hintTable.data();
    const size_t N = p.size(), n = in.size();
    size_t i = delivered, j = 0;
    auto emit = [&](int v) {
        if (i < N) {
            p[i++] = uint8_t(v);
            return;
        }
        if (pending_.off > 0 && pending_.data.size() == pending_.data.capacity()) {
            pending_.data.erase(pending_.data.begin(), pending_.data.begin() + long(pending_.off));
            pending_.off = 0;
        }
        pending_.data.push_back(uint8_t(v));
    };
    // Hints left over from the last chunk complete their group first.
    int count = hintCount_;
    while (count > 0 && j < n) {
        const uint8_t c = in[j++];
        hintBuf_[size_t(count)] = c;
        count += isHint[c];
        if (count == 4) {
            const int v = table.Lookup(hintBuf_[0], hintBuf_[1], hintBuf_[2], hintBuf_[3]);
            if (v < 0) {
                hintCount_ = 0;
                delivered = i;
                return false;
            }
            emit(v);
            count = 0;
        }
    }
    if (count > 0) {
        hintCount_ = count;
        delivered = i;
        return true;
    }
    uint8_t* h = in.data() + j;
    const size_t k = gatherClass(table.hintClass(), h, n - j);
    const size_t whole = k & ~size_t(3);
    // Decoded in place (a byte takes the room of its four hints), then handed out.
    const size_t groups = whole / 4;
    const size_t done = decodeGroups(table, h, groups, h);
    const size_t direct = std::min(done, N - std::min(N, i));
    std::memcpy(p.data() + i, h, direct);
    i += direct;
    if (direct < done) {
        if (pending_.off > 0) {
            pending_.data.erase(pending_.data.begin(), pending_.data.begin() + long(pending_.off));
            pending_.off = 0;
        }
        pending_.data.insert(pending_.data.end(), h + direct, h + done);
    }
    if (done < groups) {
        hintCount_ = 0;
        delivered = i;
        return false;
    }
    hintCount_ = int(k - whole);
    for (size_t r = 0; r < k - whole; ++r) hintBuf_[r] = h[whole + r];
    delivered = i;
    return true;
}

Task<net::IoResult> Conn::Read(std::span<uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (!conn_ || !table_) co_return net::IoResult{0, errors::ErrClosedPipe};
    if (pending_.Len() > 0) co_return net::IoResult{pending_.Take(p), {}};
    // A group outside the table means foreign or damaged input: the stream is not read again.
    if (mapMissed_) co_return net::IoResult{0, ErrMapMiss};
    const size_t N = p.size();
    size_t i = 0;
    PooledBuf raw(32768);
    Error err;
    for (;;) {
        size_t limit = raw.size();
        if (N > i && 9 * (N - i) + 64 < limit) limit = 9 * (N - i) + 64;
        net::IoResult r = co_await conn_->Read({raw.data(), limit});
        if (r.n > 0 && recording_) {
            std::lock_guard lock(recordLock_);
            if (recording_) recorder_.insert(recorder_.end(), raw.data(), raw.data() + r.n);
        }
        if (!decodeChunk({raw.data(), r.n}, p, i)) {
            mapMissed_ = true;
            co_return net::IoResult{0, ErrMapMiss};
        }
        if (r.err) {
            err = r.err;
            break;
        }
        if (i > 0) co_return net::IoResult{i, {}};
    }
    if (i > 0) co_return net::IoResult{i, {}};
    if (pending_.Len() > 0) co_return net::IoResult{pending_.Take(p), {}};
    co_return net::IoResult{0, err};
}

void Conn::StopRecording() {
    std::lock_guard lock(recordLock_);
    recording_ = false;
    std::vector<uint8_t>().swap(recorder_);
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() const {
    std::lock_guard lock(recordLock_);
    return recorder_;
}

DownlinkWriter::DownlinkWriter(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax)
    : wrapConn(std::move(conn)), table_(std::move(table)), rng_(newSeededRand()) {
    paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
}

Task<net::IoResult> DownlinkWriter::Read(std::span<uint8_t>) {
    co_return net::IoResult{0, net::ErrUnsupported};
}

Task<net::IoResult> DownlinkWriter::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (!conn_ || !table_) co_return net::IoResult{0, errors::ErrClosedPipe};
    co_return co_await writeSudoku(*conn_, *table_, rng_, paddingThreshold_, p);
}

ServerDownlink NewServerDownlinkWriter(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax,
                                       bool pure) {
    if (pure)
        return {std::make_shared<DownlinkWriter>(std::move(conn), std::move(table), paddingMin, paddingMax),
                {}};
    auto packed = std::make_shared<PackedConn>(std::move(conn), std::move(table), paddingMin, paddingMax);
    return {packed, packed};
}

}  // namespace core::sudoku::obfs
