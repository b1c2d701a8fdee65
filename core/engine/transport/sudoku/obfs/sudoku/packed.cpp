// The packed downlink: 6-bit groups in the layout's hint alphabet, with padding forced among the
// first bytes of every write.

#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/obfs/sudoku/pooled.h"
#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

namespace core::sudoku::obfs {

PackedConn::PackedConn(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax)
    : wrapConn(std::move(conn)), table_(std::move(table)), rng_(newSeededRand()) {
    paddingThreshold_ = pickPaddingThreshold(rng_, paddingMin, paddingMax);
    if (table_) {
        padMarker_ = table_->layout().padMarker;
        for (uint8_t b : table_->PaddingPool) {
            if (b != padMarker_) padPool_.push_back(b);
        }
        if (padPool_.empty()) padPool_.push_back(padMarker_);
    }
}

void PackedConn::maybePad(uint8_t*& out) {
    if (paddingThreshold_ != 0 && rng_.Uint32() < paddingThreshold_) {
        *out++ = padPool_[fastIntnFromUint32(int(padPool_.size()), rng_.Uint32())];
    }
}

void PackedConn::forcedPad(uint8_t*& out) { *out++ = padPool_[rng_.Intn(int(padPool_.size()))]; }

void PackedConn::group(uint8_t g, uint8_t*& out) {
    maybePad(out);
    *out++ = table_->layout().encodeGroup[g & 0x3F];
}

void PackedConn::feed(uint8_t b, uint8_t*& out) {
    bitBuf_ = bitBuf_ << 8 | b;
    bitCount_ += 8;
    while (bitCount_ >= 6) {
        bitCount_ -= 6;
        const uint8_t g = uint8_t(bitBuf_ >> bitCount_);
        bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
        group(g, out);
    }
}

size_t PackedConn::encode(std::span<const uint8_t> p, uint8_t* out) {
    uint8_t* o = out;
    const size_t n = p.size();
    size_t k = 0;
    // The first bytes are always interleaved with padding, whatever the rate.
    forcedPad(o);
    if (rng_.Intn(2) + 1 == 2) forcedPad(o);
    int gap = rng_.Intn(2) + 1, count = 0;
    for (; k < std::min<size_t>(n, 14); ++k) {
        feed(p[k], o);
        if (++count == gap) {
            forcedPad(o);
            gap = rng_.Intn(2) + 1;
            count = 0;
        }
    }
    while (bitCount_ > 0 && k < n) feed(p[k++], o);
    {
        const size_t units = (n - k) / 3;
        const packedUnits u{table_->layout().encodeGroup.data(), padPool_.data(), uint32_t(padPool_.size()),
                            uint32_t(std::min<uint64_t>(paddingThreshold_ >> 16, 65536))};
        o = encodePackedUnits(u, rng_, p.data() + k, units, o);
        k += 3 * units;
    }
    for (; k < n; ++k) feed(p[k], o);
    if (bitCount_ > 0) {
        const uint8_t g = uint8_t(bitBuf_ << (6 - bitCount_));
        bitBuf_ = 0;
        bitCount_ = 0;
        group(g, o);
        *o++ = padMarker_;
    }
    maybePad(o);
    return size_t(o - out);
}

Task<net::IoResult> PackedConn::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (!conn_ || !table_ || padPool_.empty()) co_return net::IoResult{0, errors::ErrClosedPipe};
    size_t done = 0;
    PooledBuf out(3 * std::min(p.size(), kPackedChunk) + 24 + kEncodeSlack);
    while (done < p.size()) {
        const auto chunk = p.subspan(done, std::min(p.size() - done, kPackedChunk));
        const size_t n = encode(chunk, out.data());
        net::IoResult r = co_await conn_->Write({out.data(), n});
        if (r.err) co_return net::IoResult{done, r.err};
        done += chunk.size();
    }
    co_return net::IoResult{done, {}};
}

Task<Error> PackedConn::Flush() {
    if (!conn_ || !table_ || padPool_.empty()) co_return errors::ErrClosedPipe;
    uint8_t buf[4];
    uint8_t* o = buf;
    if (bitCount_ > 0) {
        *o++ = table_->layout().encodeGroup[uint8_t(bitBuf_ << (6 - bitCount_)) & 0x3F];
        *o++ = padMarker_;
        bitBuf_ = 0;
        bitCount_ = 0;
    }
    maybePad(o);
    if (o == buf) co_return Error();
    net::IoResult r = co_await conn_->Write({buf, size_t(o - buf)});
    co_return r.err;
}

// Outside the coroutine, so that the loop's state stays in registers.
size_t PackedConn::decodeChunk(std::span<uint8_t> raw, std::span<uint8_t> p, size_t i) {
    const byteLayout& layout = table_->layout();
    const size_t N = p.size(), n = raw.size();
    // Hints and markers are gathered in place first, without a branch on the random padding; the
    // markers (only at the end of a write) are rare, so the pass over the rest is steady.
    uint8_t* in = raw.data();
    const bool* isHint = layout.hintTable.data();
    const uint8_t* group = layout.decodeGroup.data();
    const size_t m = gatherClass(table_->packedClass(), in, n);
    uint64_t bits = readBitBuf_;
    int nbits = readBits_;
    size_t j = 0;
    while (j < m) {
        if (nbits == 0 && i + 3 <= N && j + 4 <= m &&
            (isHint[in[j]] & isHint[in[j + 1]] & isHint[in[j + 2]] & isHint[in[j + 3]])) {
            const uint8_t g0 = group[in[j]], g1 = group[in[j + 1]], g2 = group[in[j + 2]], g3 = group[in[j + 3]];
            p[i] = uint8_t(g0 << 2 | g1 >> 4);
            p[i + 1] = uint8_t((g1 & 15) << 4 | g2 >> 2);
            p[i + 2] = uint8_t((g2 & 3) << 6 | g3);
            i += 3;
            j += 4;
            continue;
        }
        const uint8_t c = in[j++];
        if (!isHint[c]) {  // the marker
            bits = 0;
            nbits = 0;
            continue;
        }
        bits = bits << 6 | group[c];
        nbits += 6;
        if (nbits < 8) continue;
        nbits -= 8;
        const uint8_t b = uint8_t(bits >> nbits);
        bits &= (uint64_t(1) << nbits) - 1;
        if (i < N) {
            p[i++] = b;
        } else {
            pending_.data.push_back(b);
        }
    }
    readBitBuf_ = bits;
    readBits_ = nbits;
    return i;
}

Task<net::IoResult> PackedConn::Read(std::span<uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (!conn_ || !table_) co_return net::IoResult{0, errors::ErrClosedPipe};
    if (pending_.Len() > 0) co_return net::IoResult{pending_.Take(p), {}};
    const size_t N = p.size();
    size_t i = 0;
    PooledBuf raw(32768);
    for (;;) {
        size_t limit = raw.size();
        if (N > i && 2 * (N - i) + 64 < limit) limit = 2 * (N - i) + 64;
        net::IoResult r = co_await conn_->Read({raw.data(), limit});
        i = decodeChunk({raw.data(), r.n}, p, i);
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF)) {
                readBitBuf_ = 0;
                readBits_ = 0;
            }
            if (i > 0) co_return net::IoResult{i, {}};
            if (pending_.Len() > 0) co_return net::IoResult{pending_.Take(p), {}};
            co_return net::IoResult{0, r.err};
        }
        if (i > 0) co_return net::IoResult{i, {}};
    }
}

}  // namespace core::sudoku::obfs
