// The full Sudoku encoding: the per-connection generator, the padding rate, Conn and the pure
// downlink writer.

#include <chrono>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/obfs/sudoku/pooled.h"
#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

namespace core::sudoku::obfs {

const Error ErrMapMiss = errors::Sentinel("INVALID_SUDOKU_MAP_MISS");

namespace {

// The 24 orderings of four hints, in lexicographic order.
constexpr std::array<std::array<uint8_t, 4>, 24> kPerms = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    int n = 0;
    for (uint8_t a = 0; a < 4; ++a)
        for (uint8_t b = 0; b < 4; ++b)
            for (uint8_t c = 0; c < 4; ++c)
                for (uint8_t d = 0; d < 4; ++d)
                    if (a != b && a != c && a != d && b != c && b != d && c != d) out[n++] = {a, b, c, d};
    return out;
}();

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

size_t encodeSudoku(const Table& table, sudokuRand& rng, uint64_t threshold, std::span<const uint8_t> p,
                    uint8_t* out) {
    uint8_t* o = out;
    const auto& pool = table.PaddingPool;
    const int poolSize = int(pool.size());
    if (p.empty()) return 0;
    if (threshold == 0 || poolSize == 0) {
        for (uint8_t b : p) {
            const auto& list = table.EncodeTable[b];
            const auto& puzzle = list[rng.Intn(int(list.size()))];
            const auto& perm = kPerms[rng.Intn(24)];
            for (int k = 0; k < 4; ++k) *o++ = puzzle[perm[k]];
        }
        return size_t(o - out);
    }
    const bool always = threshold >= (1ull << 32);
    // Without branches: the pad byte is always written and kept only when the test passes, since
    // a random branch per slot costs more than the draw.
    auto pad = [&] {
        const bool keep = always || rng.Uint32() < threshold;
        *o = pool[rng.Intn(poolSize)];
        o += keep;
    };
    for (uint8_t b : p) {
        pad();
        const auto& list = table.EncodeTable[b];
        const auto& puzzle = list[rng.Intn(int(list.size()))];
        const auto& perm = kPerms[rng.Intn(24)];
        for (int k = 0; k < 4; ++k) {
            pad();
            *o++ = puzzle[perm[k]];
        }
    }
    pad();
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
    PooledBuf out(9 * std::min(p.size(), kSudokuChunk) + 1);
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

// Outside the coroutine, so that the loop's state stays in registers.
bool Conn::decodeChunk(std::span<const uint8_t> in, std::span<uint8_t> p, size_t& delivered) {
    const byteLayout& layout = table_->layout();
    const Table& table = *table_;
    const size_t N = p.size(), n = in.size();
    size_t i = delivered, j = 0;
    int count = hintCount_;
    while (j < n) {
        if (count == 0 && i < N && j + 4 <= n && layout.hintTable[in[j]] && layout.hintTable[in[j + 1]] &&
            layout.hintTable[in[j + 2]] && layout.hintTable[in[j + 3]]) {
            const int v = table.Decode(in[j], in[j + 1], in[j + 2], in[j + 3]);
            if (v < 0) return false;
            p[i++] = uint8_t(v);
            j += 4;
            continue;
        }
        const uint8_t c = in[j++];
        hintBuf_[count] = c;  // kept only when it is a hint: no branch on the random padding
        count += layout.hintTable[c];
        if (count < 4) continue;
        count = 0;
        const int v = table.Decode(hintBuf_[0], hintBuf_[1], hintBuf_[2], hintBuf_[3]);
        if (v < 0) {
            hintCount_ = 0;
            delivered = i;
            return false;
        }
        if (i < N) {
            p[i++] = uint8_t(v);
        } else {
            if (pending_.off > 0 && pending_.data.size() == pending_.data.capacity()) {
                pending_.data.erase(pending_.data.begin(), pending_.data.begin() + long(pending_.off));
                pending_.off = 0;
            }
            pending_.data.push_back(uint8_t(v));
        }
    }
    hintCount_ = count;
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
