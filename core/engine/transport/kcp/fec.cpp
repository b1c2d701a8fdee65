#include "core/engine/transport/kcp/fec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/engine/transport/kcp/endian.h"

namespace core::kcp {

using detail::Diff;
using detail::Le32;
using detail::PutLe16;
using detail::PutLe32;

namespace {

struct Galois {
    std::array<uint8_t, 512> exp{};
    std::array<uint8_t, 256> log{};
    std::array<std::array<uint8_t, 256>, 256> mul{};
    Galois() {
        unsigned x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = uint8_t(x);
            log[x] = uint8_t(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11d;
        }
        for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
        }
    }
    uint8_t Exp(uint8_t a, int n) const {
        if (n == 0) return 1;
        if (a == 0) return 0;
        return exp[(log[a] * n) % 255];
    }
    uint8_t Div(uint8_t a, uint8_t b) const { return a == 0 ? 0 : exp[log[a] + 255 - log[b]]; }
};

const Galois& GF() {
    static const Galois g;
    return g;
}

// Gauss-Jordan inversion of an n x n matrix in place; false when it is singular.
bool Invert(std::vector<uint8_t>& m, int n) {
    const Galois& g = GF();
    std::vector<uint8_t> inv(size_t(n) * n, 0);
    for (int i = 0; i < n; ++i) inv[size_t(i) * n + i] = 1;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        while (pivot < n && m[size_t(pivot) * n + c] == 0) ++pivot;
        if (pivot == n) return false;
        if (pivot != c) {
            for (int k = 0; k < n; ++k) {
                std::swap(m[size_t(pivot) * n + k], m[size_t(c) * n + k]);
                std::swap(inv[size_t(pivot) * n + k], inv[size_t(c) * n + k]);
            }
        }
        uint8_t d = m[size_t(c) * n + c];
        if (d != 1) {
            for (int k = 0; k < n; ++k) {
                m[size_t(c) * n + k] = g.Div(m[size_t(c) * n + k], d);
                inv[size_t(c) * n + k] = g.Div(inv[size_t(c) * n + k], d);
            }
        }
        for (int r = 0; r < n; ++r) {
            uint8_t f = m[size_t(r) * n + c];
            if (r == c || f == 0) continue;
            for (int k = 0; k < n; ++k) {
                m[size_t(r) * n + k] ^= g.mul[f][m[size_t(c) * n + k]];
                inv[size_t(r) * n + k] ^= g.mul[f][inv[size_t(c) * n + k]];
            }
        }
    }
    m = std::move(inv);
    return true;
}

// out = sum of coef[j] * in[j].
void Combine(std::span<const uint8_t> coef, std::span<const std::span<uint8_t>> in, std::span<uint8_t> out) {
    const Galois& g = GF();
    std::memset(out.data(), 0, out.size());
    for (size_t j = 0; j < coef.size(); ++j) {
        const auto& row = g.mul[coef[j]];
        const uint8_t* src = in[j].data();
        uint8_t* dst = out.data();
        for (size_t i = 0; i < out.size(); ++i) dst[i] ^= row[src[i]];
    }
}

}  // namespace

// ---- ReedSolomon

std::unique_ptr<ReedSolomon> ReedSolomon::New(int data, int parity) {
    if (data <= 0 || parity <= 0 || data + parity > 256) return nullptr;
    return std::unique_ptr<ReedSolomon>(new ReedSolomon(data, parity));
}

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
    const Galois& g = GF();
    int total = data + parity;
    std::vector<uint8_t> vm(size_t(total) * data);
    for (int r = 0; r < total; ++r) {
        for (int c = 0; c < data; ++c) vm[size_t(r) * data + c] = g.Exp(uint8_t(r), c);
    }
    // Multiplying by the inverse of the top square makes the code systematic: the data rows become
    // the identity, so data shards go out as they are.
    std::vector<uint8_t> top(vm.begin(), vm.begin() + size_t(data) * data);
    Invert(top, data);
    matrix_.assign(size_t(total) * data, 0);
    for (int r = 0; r < total; ++r) {
        for (int c = 0; c < data; ++c) {
            uint8_t v = 0;
            for (int k = 0; k < data; ++k) v ^= g.mul[vm[size_t(r) * data + k]][top[size_t(k) * data + c]];
            matrix_[size_t(r) * data + c] = v;
        }
    }
}

void ReedSolomon::Encode(std::span<const std::span<uint8_t>> shards) const {
    std::span<const std::span<uint8_t>> in = shards.first(data_);
    for (int i = 0; i < parity_; ++i) {
        Combine(std::span<const uint8_t>(matrix_).subspan(size_t(data_ + i) * data_, data_), in,
                shards[data_ + i]);
    }
}

bool ReedSolomon::ReconstructData(std::span<const std::span<uint8_t>> shards,
                                  std::span<const bool> present) const {
    std::vector<int> rows;
    for (int i = 0; i < data_ + parity_ && int(rows.size()) < data_; ++i) {
        if (present[i]) rows.push_back(i);
    }
    if (int(rows.size()) < data_) return false;
    bool missing = false;
    for (int i = 0; i < data_; ++i) missing |= !present[i];
    if (!missing) return true;
    std::vector<uint8_t> sub(size_t(data_) * data_);
    std::vector<std::span<uint8_t>> in{size_t(data_)};
    for (int r = 0; r < data_; ++r) {
        std::memcpy(&sub[size_t(r) * data_], &matrix_[size_t(rows[r]) * data_], data_);
        in[r] = shards[rows[r]];
    }
    if (!Invert(sub, data_)) return false;
    for (int k = 0; k < data_; ++k) {
        if (present[k]) continue;
        Combine(std::span<const uint8_t>(sub).subspan(size_t(k) * data_, data_), in, shards[k]);
    }
    return true;
}

// ---- FecEncoder

std::unique_ptr<FecEncoder> FecEncoder::New(int dataShards, int parityShards, size_t offset) {
    if (dataShards <= 0 || parityShards <= 0 || dataShards + parityShards > 256) return nullptr;
    return std::unique_ptr<FecEncoder>(new FecEncoder(dataShards, parityShards, offset));
}

FecEncoder::FecEncoder(int dataShards, int parityShards, size_t offset)
    : codec_(ReedSolomon::New(dataShards, parityShards)),
      dataShards_(dataShards),
      parityShards_(parityShards),
      shardSize_(dataShards + parityShards),
      paws_(0xffffffffu / uint32_t(shardSize_) * uint32_t(shardSize_)),
      headerOffset_(offset),
      payloadOffset_(offset + kFecHeaderSize),
      cache_(size_t(shardSize_)) {}

std::span<std::vector<uint8_t>> FecEncoder::Encode(std::span<uint8_t> packet) {
    // | seqid (4) | type (2) | size (2) | KCP packet |, size counting itself.
    PutLe32(packet.data() + headerOffset_, next_++);
    PutLe16(packet.data() + headerOffset_ + 4, kTypeData);
    PutLe16(packet.data() + payloadOffset_, uint16_t(packet.size() - payloadOffset_));

    std::vector<uint8_t>& slot = cache_[shardCount_];
    slot.assign(packet.begin(), packet.end());
    ++shardCount_;
    maxSize_ = std::max(maxSize_, packet.size());
    if (shardCount_ < dataShards_) return {};

    std::vector<std::span<uint8_t>>& shards = spans_;
    shards.resize(size_t(shardSize_));
    for (int i = 0; i < shardSize_; ++i) {
        cache_[i].resize(maxSize_, 0);  // shorter data shards are padded with zeros
        shards[i] = std::span<uint8_t>(cache_[i]).subspan(payloadOffset_, maxSize_ - payloadOffset_);
    }
    codec_->Encode(shards);
    for (int i = dataShards_; i < shardSize_; ++i) {
        uint8_t* p = cache_[i].data();
        PutLe32(p + headerOffset_, next_);
        PutLe16(p + headerOffset_ + 4, kTypeParity);
        // The sequence wraps only at a parity packet, so a group never straddles the wrap.
        next_ = (next_ + 1) % paws_;
    }
    shardCount_ = 0;
    maxSize_ = 0;
    return std::span<std::vector<uint8_t>>(cache_).subspan(size_t(dataShards_));
}

// ---- FecDecoder

namespace {
constexpr uint32_t kFecExpire = 60000;
constexpr int kRxFecMulti = 3;
}  // namespace

uint32_t FecDecoder::Element::seqid() const { return Le32(pkt.data()); }
uint16_t FecDecoder::Element::flag() const { return uint16_t(pkt[4] | pkt[5] << 8); }

std::unique_ptr<FecDecoder> FecDecoder::New(int dataShards, int parityShards) {
    if (dataShards <= 0 || parityShards <= 0 || dataShards + parityShards > 256) return nullptr;
    return std::unique_ptr<FecDecoder>(new FecDecoder(dataShards, parityShards));
}

FecDecoder::FecDecoder(int dataShards, int parityShards)
    : codec_(ReedSolomon::New(dataShards, parityShards)),
      dataShards_(dataShards),
      parityShards_(parityShards),
      shardSize_(dataShards + parityShards),
      rxlimit_(size_t(kRxFecMulti * (dataShards + parityShards))),
      scratch_(size_t(dataShards + parityShards)) {}

FecDecoder::~FecDecoder() {
    for (Element& e : rx_) (void)pool::Put(std::move(e.pkt));
}

void FecDecoder::FreeRange(size_t first, size_t n) {
    for (size_t i = first; i < first + n; ++i) (void)pool::Put(std::move(rx_[i].pkt));
    rx_.erase(rx_.begin() + long(first), rx_.begin() + long(first + n));
}

void FecDecoder::Decode(std::span<const uint8_t> in, uint32_t nowMs,
                        const std::function<void(std::span<const uint8_t>)>& recovered) {
    if (in.size() < kFecHeaderSize) return;
    const uint32_t seqid = Le32(in.data());
    size_t insertIdx = 0;
    for (size_t i = rx_.size(); i-- > 0;) {
        uint32_t s = rx_[i].seqid();
        if (s == seqid) return;  // a duplicate
        if (Diff(seqid, s) > 0) {
            insertIdx = i + 1;
            break;
        }
    }
    Element e{pool::Get(int64_t(in.size())), nowMs};
    std::memcpy(e.pkt.data(), in.data(), in.size());
    rx_.insert(rx_.begin() + long(insertIdx), std::move(e));

    const uint32_t shardBegin = seqid - seqid % uint32_t(shardSize_);
    const uint32_t shardEnd = shardBegin + uint32_t(shardSize_) - 1;
    long searchBegin = long(insertIdx) - long(seqid % uint32_t(shardSize_));
    if (searchBegin < 0) searchBegin = 0;
    long searchEnd = std::min<long>(searchBegin + shardSize_ - 1, long(rx_.size()) - 1);

    if (searchEnd - searchBegin + 1 >= dataShards_) {
        int numshard = 0, numDataShard = 0;
        size_t first = 0, maxlen = 0;
        std::array<const Element*, 256> byIndex{};
        for (long i = searchBegin; i <= searchEnd; ++i) {
            uint32_t s = rx_[size_t(i)].seqid();
            if (Diff(s, shardEnd) > 0) break;
            if (Diff(s, shardBegin) < 0) continue;
            byIndex[s % uint32_t(shardSize_)] = &rx_[size_t(i)];
            ++numshard;
            if (rx_[size_t(i)].flag() == kTypeData) ++numDataShard;
            if (numshard == 1) first = size_t(i);
            maxlen = std::max(maxlen, rx_[size_t(i)].pkt.size() - kFecHeaderSize);
        }
        if (numDataShard == dataShards_) {
            FreeRange(first, size_t(numshard));
        } else if (numshard >= dataShards_) {
            std::vector<std::span<uint8_t>> shards{size_t(shardSize_)};
            std::array<bool, 256> present{};
            for (int k = 0; k < shardSize_; ++k) {
                std::vector<uint8_t>& s = scratch_[k];
                s.assign(maxlen, 0);
                if (const Element* el = byIndex[k]) {
                    std::memcpy(s.data(), el->pkt.data() + kFecHeaderSize, el->pkt.size() - kFecHeaderSize);
                    present[k] = true;
                }
                shards[k] = s;
            }
            if (codec_->ReconstructData(shards, std::span<const bool>(present.data(), size_t(shardSize_)))) {
                for (int k = 0; k < dataShards_; ++k) {
                    if (!present[k]) recovered(shards[k]);
                }
            }
            FreeRange(first, size_t(numshard));
        }
    }
    if (rx_.size() > rxlimit_) FreeRange(0, rx_.size() - rxlimit_);
    size_t expired = 0;
    while (expired < rx_.size() && Diff(nowMs, rx_[expired].ts) > int32_t(kFecExpire)) ++expired;
    if (expired > 0) FreeRange(0, expired);
}

}  // namespace core::kcp
