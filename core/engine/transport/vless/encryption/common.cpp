// The record layer, the header masks, the key derivation and the padding of the encryption layer.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "core/engine/common/blake3/blake3.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/encryption/internal.h"

namespace core::encryption {

const Error ErrInvalidHeader = errors::Sentinel("invalid header");
const Error ErrNewHandshakeNeeded = errors::Sentinel("new handshake needed");
const Error ErrReplayDetected = errors::Sentinel("replay detected");
const Error ErrExpiredTicket = errors::Sentinel("expired ticket");
const Error ErrOpen = errors::Sentinel("cipher: message authentication failed");

namespace {

constexpr size_t kMaxPayload = 8192;
constexpr size_t kRecordOverhead = 5 + crypto::kAeadTagSize;

void incrementNonce(std::array<uint8_t, 12>& n) {
    for (size_t i = n.size(); i-- > 0;) {
        if (++n[i] != 0) return;
    }
}

std::string_view contextOf(crypto::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::mt19937_64& rng() {
    thread_local std::mt19937_64 r{std::random_device{}()};
    return r;
}

Result<int64_t> atoi(std::string_view s) {
    int64_t v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    if (!s.empty() && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    if (s.empty() || b == e || ec != std::errc() || p != e)
        return gofmt::Errorf("strconv.Atoi: parsing %q: %s", s,
                             ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return v;
}

}  // namespace

void AEAD::Seal(uint8_t* out, const uint8_t* nonce, crypto::ByteView in, crypto::ByteView aad) {
    if (!nonce) {
        incrementNonce(nonce_);
        nonce = nonce_.data();
    }
    aead_.Seal({nonce, 12}, aad, in, out);
}

bool AEAD::Open(uint8_t* out, const uint8_t* nonce, crypto::ByteView in, crypto::ByteView aad) {
    if (!nonce) {
        incrementNonce(nonce_);
        nonce = nonce_.data();
    }
    if (in.size() < crypto::kAeadTagSize) return false;
    return aead_.Open({nonce, 12}, aad, in, out);
}

bool AEAD::CounterExhausted() const {
    return std::all_of(nonce_.begin(), nonce_.end(), [](uint8_t b) { return b == 0xFF; });
}

AEAD NewAEAD(crypto::ByteView context, crypto::ByteView key, bool useAES) {
    uint8_t k[32];
    blake3::DeriveKey(contextOf(context), key, k);
    return AEAD(useAES ? crypto::AeadKind::AES256GCM : crypto::AeadKind::ChaCha20Poly1305, {k, 32});
}

CTR::CTR(crypto::ByteView key, crypto::ByteView iv) {
    uint8_t k[32];
    blake3::DeriveKey("VLESS", key, k);
    block_ = crypto::AesBlock({k, 32});
    std::memcpy(counter_.data(), iv.data(), std::min<size_t>(iv.size(), 16));
}

void CTR::XORKeyStream(std::span<uint8_t> data) {
    if (!block_.Valid()) return;
    for (uint8_t& b : data) {
        if (used_ == 16) {
            block_.Encrypt(counter_.data(), stream_.data());
            for (size_t i = 16; i-- > 0;) {
                if (++counter_[i] != 0) break;
            }
            used_ = 0;
        }
        b ^= stream_[used_++];
    }
}

CTR NewCTR(crypto::ByteView key, crypto::ByteView iv) { return CTR(key, iv); }

HeaderResult DecodeHeader(const uint8_t* h) {
    size_t l = (size_t(h[3]) << 8) | h[4];
    if (h[0] != 23 || h[1] != 3 || h[2] != 3) l = 0;
    if (l < 17 || l > 17000) {
        std::span<const uint8_t> five(h, 5);
        return {l, gofmt::Errorf("%w: %v", ErrInvalidHeader, five)};
    }
    return {l, Error()};
}

Error ParsePadding(std::string_view padding, std::vector<PaddingItem>& lens, std::vector<PaddingItem>& gaps) {
    if (padding.empty()) return Error();
    int64_t maxLen = 0;
    size_t index = 0;
    for (size_t start = 0;; ++index) {
        const size_t dot = padding.find('.', start);
        const std::string_view item =
            padding.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::vector<std::string_view> fields;
        for (size_t fs = 0;;) {
            const size_t dash = item.find('-', fs);
            fields.push_back(item.substr(fs, dash == std::string_view::npos ? dash : dash - fs));
            if (dash == std::string_view::npos) break;
            fs = dash + 1;
        }
        if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty())
            return errors::New("invalid padding lenth/gap parameter: " + std::string(item));
        PaddingItem y;
        for (int i = 0; i < 3; ++i) {
            Result<int64_t> v = atoi(fields[size_t(i)]);
            if (!v) return v.Err();
            (i == 0 ? y.p : i == 1 ? y.a : y.b) = *v;
        }
        if (index == 0 && (y.p < 100 || y.a < 35 || y.b < 35))
            return errors::New("first padding length must not be smaller than 35");
        if (index % 2 == 0) {
            lens.push_back(y);
            maxLen += std::max(y.a, y.b);
        } else {
            gaps.push_back(y);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (maxLen > 65553) return errors::New("total padding length must not be larger than 65553");
    return Error();
}

int64_t randBetween(int64_t a, int64_t b) {
    if (a == b) return a;
    const int64_t lo = std::min(a, b);
    const uint64_t span = uint64_t(std::max(a, b)) - uint64_t(lo);
    return lo + int64_t(rng()() % span);
}

Padding CreatPadding(const std::vector<PaddingItem>& lensIn, const std::vector<PaddingItem>& gapsIn) {
    static const std::vector<PaddingItem> kLens = {{100, 111, 1111}, {50, 0, 3333}};
    static const std::vector<PaddingItem> kGaps = {{75, 0, 111}};
    const bool defaults = lensIn.empty();
    const std::vector<PaddingItem>& lens = defaults ? kLens : lensIn;
    const std::vector<PaddingItem>& gaps = defaults ? kGaps : gapsIn;
    auto draw = [](const PaddingItem& y) -> int64_t {
        const int64_t r = int64_t(rng()() % 100);
        return y.p < r ? 0 : randBetween(y.a, y.b);
    };
    Padding out;
    for (const PaddingItem& y : lens) {
        out.lens.push_back(draw(y));
        out.total += out.lens.back();
    }
    for (const PaddingItem& y : gaps) out.gaps.push_back(std::chrono::milliseconds(draw(y)));
    return out;
}

bool HasAESGCMHardware() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
#elif defined(__aarch64__)
    const unsigned long hw = getauxval(AT_HWCAP);
    return (hw & HWCAP_AES) && (hw & HWCAP_PMULL);
#else
    return false;
#endif
}

// --- CommonConn ---

CommonConn::~CommonConn() { (void)pool::Put(std::move(rawInput_)); }

void CommonConn::InstallXor(CTR ctr, CTR peerCTR, size_t outSkip, size_t inSkip) {
    xor_ = std::make_shared<XorConn>(Conn, std::move(ctr), std::move(peerCTR), outSkip, inSkip);
    Conn = xor_;
}

Task<net::IoResult> CommonConn::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    const size_t pre = PreWrite.size();
    pooled scratch(pre + kMaxPayload + kRecordOverhead);
    for (size_t off = 0; off < p.size();) {
        const size_t n = std::min(kMaxPayload, p.size() - off);
        const size_t front = PreWrite.empty() ? 0 : pre;
        uint8_t* rec = scratch.bytes.data() + front;
        rec[0] = 23;
        rec[1] = 3;
        rec[2] = 3;
        rec[3] = uint8_t((n + 16) >> 8);
        rec[4] = uint8_t(n + 16);
        const bool exhausted = aead.CounterExhausted();
        aead.Seal(rec + 5, nullptr, p.subspan(off, n), {rec, 5});
        if (exhausted) aead = NewAEAD({rec, n + kRecordOverhead}, UnitedKey, UseAES);
        if (front) {
            std::memcpy(scratch.bytes.data(), PreWrite.data(), pre);
            Bytes().swap(PreWrite);
        }
        std::span<uint8_t> out(scratch.bytes.data(), front + n + kRecordOverhead);
        net::IoResult r;
        if (xor_) r = co_await xor_->WriteMasked(out);
        else r = co_await Conn->Write(out);
        if (r.err) co_return net::IoResult{0, r.err};
        off += n;
    }
    co_return net::IoResult{p.size(), Error()};
}

Task<Error> CommonConn::readFirstBytes() {
    if (!PeerAEAD.Valid()) {
        uint8_t random[16];
        if (net::IoResult r = co_await net::ReadFull(*Conn, random); r.err) co_return r.err;
        PeerAEAD = NewAEAD(random, UnitedKey, UseAES);
        if (xor_) xor_->PeerCTR = NewCTR(UnitedKey, random);
    }
    if (PeerPadding) {
        pooled padding(PeerPadding);
        if (net::IoResult r = co_await net::ReadFull(*Conn, padding.bytes.span()); r.err) co_return r.err;
        if (!PeerAEAD.Open(padding.bytes.data(), nullptr, padding.bytes.span(), {})) co_return ErrOpen;
        PeerPadding = 0;
    }
    co_return Error();
}

size_t CommonConn::TakeInput(std::span<uint8_t> p) {
    const size_t n = std::min(p.size(), inputEnd_ - inputOff_);
    if (n == 0) return 0;
    std::memcpy(p.data(), rawInput_.data() + inputOff_, n);
    inputOff_ += n;
    if (inputOff_ == inputEnd_) {
        inputOff_ = inputEnd_ = 0;
        (void)pool::Put(std::move(rawInput_));
    }
    return n;
}

Task<net::IoResult> CommonConn::Read(std::span<uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    if (!PeerAEAD.Valid() || PeerPadding) {
        Error err = co_await readFirstBytes();
        if (err) co_return net::IoResult{0, err};
    }
    if (inputEnd_ > inputOff_) co_return net::IoResult{TakeInput(p), Error()};
    uint8_t header[5];
    if (net::IoResult r = co_await net::ReadFull(*Conn, header); r.err) co_return net::IoResult{0, r.err};
    HeaderResult h = DecodeHeader(header);
    if (h.err) {
        if (Client) {
            {
                std::unique_lock lock(Client->RWLock);
                if (std::equal(Client->PfsKey.begin(), Client->PfsKey.end(), UnitedKey.begin()))
                    Client->Expire = std::chrono::steady_clock::now();
            }
            Client.reset();
            co_return net::IoResult{0, ErrNewHandshakeNeeded};
        }
        co_return net::IoResult{0, h.err};
    }
    Client.reset();
    const size_t l = h.length;
    const size_t n = l - crypto::kAeadTagSize;
    // The body goes into the caller's space when it fits there, else into a pooled record buffer.
    const bool direct = l <= p.size();
    std::span<uint8_t> body;
    if (direct) {
        body = p.first(l);
    } else {
        rawInput_ = pool::Get(int64_t(l));
        body = rawInput_.span();
    }
    if (net::IoResult r = co_await net::ReadFull(*Conn, body); r.err) {
        if (!direct) (void)pool::Put(std::move(rawInput_));
        co_return net::IoResult{0, r.err};
    }
    std::optional<AEAD> next;
    if (PeerAEAD.CounterExhausted()) {
        Bytes record(header, header + 5);
        record.insert(record.end(), body.begin(), body.end());
        next = NewAEAD(record, UnitedKey, UseAES);
    }
    const bool fits = n <= p.size();
    const bool ok = PeerAEAD.Open(fits ? p.data() : body.data(), nullptr, body, {header, 5});
    if (next) PeerAEAD = std::move(*next);
    if (!ok || fits) {
        if (!direct) (void)pool::Put(std::move(rawInput_));
        co_return ok ? net::IoResult{n, Error()} : net::IoResult{0, ErrOpen};
    }
    std::memcpy(p.data(), body.data(), p.size());
    inputOff_ = p.size();
    inputEnd_ = n;
    co_return net::IoResult{p.size(), Error()};
}

Task<Error> CommonConn::WaitReadable() {
    if (inputEnd_ > inputOff_) co_return Error();
    co_return co_await Conn->WaitReadable();
}

// --- XorConn ---

void XorConn::walk(std::span<uint8_t> data, CTR& ctr, size_t& skip, std::array<uint8_t, 5>& header,
                   size_t& headerLen, bool masking) {
    for (size_t i = 0; i < data.size();) {
        const size_t rest = data.size() - i;
        if (skip >= rest) {
            skip -= rest;
            return;
        }
        i += skip;
        skip = 0;
        const size_t k = std::min(5 - headerLen, data.size() - i);
        std::span<uint8_t> bytes = data.subspan(i, k);
        if (masking) std::memcpy(header.data() + headerLen, bytes.data(), k);
        ctr.XORKeyStream(bytes);
        if (!masking) std::memcpy(header.data() + headerLen, bytes.data(), k);
        headerLen += k;
        i += k;
        if (headerLen == 5) {
            skip = DecodeHeader(header.data()).length;
            headerLen = 0;
        }
    }
}

Task<net::IoResult> XorConn::WriteMasked(std::span<uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    walk(p, CTR_, OutSkip, outHeader_, outHeaderLen_, true);
    net::IoResult r = co_await Conn->Write(p);
    if (r.err) co_return net::IoResult{0, r.err};
    co_return r;
}

Task<net::IoResult> XorConn::Write(std::span<const uint8_t> p) {
    if (p.empty()) co_return net::IoResult{};
    pooled copy(p.size());
    std::memcpy(copy.bytes.data(), p.data(), p.size());
    co_return co_await WriteMasked(copy.bytes.span());
}

Task<Error> XorConn::WaitReadable() { return Conn->WaitReadable(); }

Task<net::IoResult> XorConn::Read(std::span<uint8_t> p) {
    net::IoResult r = co_await Conn->Read(p);
    walk(p.first(r.n), PeerCTR, InSkip, inHeader_, inHeaderLen_, false);
    co_return r;
}

}  // namespace core::encryption
