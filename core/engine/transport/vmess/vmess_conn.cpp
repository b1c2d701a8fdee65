#include <cstring>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vmess/vmess_internal.h"

namespace core::vmess::detail::codec {

void ChunkCodec::Init(Security security, uint8_t option, const BodyKeys& keys, bool sealing) {
    chunked_ = (option & kOptionChunkStream) != 0;
    masking_ = (option & kOptionChunkMasking) != 0;
    padding_ = masking_ && (option & kOptionGlobalPadding) != 0;
    iv_ = keys.iv;
    count_ = lenCount_ = 0;
    if (masking_) mask_.Init(keys.iv.data());
    legacy_ = security == Security::Legacy;
    cfb_ = legacy_ ? std::make_unique<CfbStream>(keys.key, keys.iv, sealing) : nullptr;
    switch (security) {
        case Security::AES128GCM:
            aead_ = crypto::Aead(crypto::AeadKind::AES128GCM, keys.key);
            break;
        case Security::Chacha20Poly1305:
            aead_ = crypto::Aead(crypto::AeadKind::ChaCha20Poly1305, ChachaKey(keys.key));
            break;
        default:
            break;
    }
    authLen_ = aead_.Valid() && (option & kOptionAuthenticatedLength) != 0;
    if (authLen_) {
        Key16 k = KDF16(keys.key, {"auth_len"});
        if (security == Security::AES128GCM)
            lenAead_ = crypto::Aead(crypto::AeadKind::AES128GCM, k);
        else
            lenAead_ = crypto::Aead(crypto::AeadKind::ChaCha20Poly1305, ChachaKey(k));
    }
}

void ChunkCodec::nonce(uint16_t count, uint8_t out[12]) const {
    out[0] = uint8_t(count >> 8);
    out[1] = uint8_t(count);
    std::memcpy(out + 2, iv_.data() + 2, 10);
}

size_t ChunkCodec::Seal(std::span<const uint8_t> data, uint8_t* out) {
    const size_t padding = padding_ ? mask_.Next() % kMaxPadding : 0;
    const size_t sealed = data.size() + Overhead();
    const size_t sizeBytes = SizeBytes();
    if (authLen_) {
        uint8_t n[12];
        nonce(lenCount_++, n);
        const uint16_t v = uint16_t(sealed + padding - kTag);
        uint8_t len[2] = {uint8_t(v >> 8), uint8_t(v)};
        lenAead_.Seal({n, 12}, {}, {len, 2}, out);
    } else {
        uint16_t v = uint16_t(sealed + padding);
        if (masking_) v ^= mask_.Next();
        out[0] = uint8_t(v >> 8);
        out[1] = uint8_t(v);
    }
    uint8_t* payload = out + sizeBytes;
    if (aead_.Valid()) {
        uint8_t n[12];
        nonce(count_++, n);
        aead_.Seal({n, 12}, {}, data, payload);
    } else if (legacy_) {
        if (!data.empty()) std::memmove(payload + kFnvTag, data.data(), data.size());
        const uint32_t f = Fnv1a(data);
        for (size_t i = 0; i < kFnvTag; ++i) payload[i] = uint8_t(f >> (24 - 8 * i));
    } else if (!data.empty()) {
        std::memmove(payload, data.data(), data.size());
    }
    if (padding > 0) crypto::RandomBytes({payload + sealed, padding});
    const size_t total = sizeBytes + sealed + padding;
    if (cfb_) cfb_->Apply(out, total);
    return total;
}

bool ChunkCodec::OpenSize(const uint8_t* in, size_t* chunk, size_t* padding) {
    *padding = padding_ ? mask_.Next() % kMaxPadding : 0;
    if (authLen_) {
        uint8_t n[12];
        nonce(lenCount_++, n);
        uint8_t len[2];
        if (!lenAead_.Open({n, 12}, {}, {in, 2 + kTag}, len)) return false;
        *chunk = size_t(uint16_t(len[0] << 8 | len[1])) + kTag;
    } else {
        uint16_t v = uint16_t(in[0] << 8 | in[1]);
        if (masking_) v ^= mask_.Next();
        *chunk = v;
    }
    return *chunk >= *padding + Overhead();
}

std::optional<size_t> ChunkCodec::Open(uint8_t* in, size_t n, uint8_t* out) {
    if (legacy_) {
        // The CFB stream was undone as the bytes arrived.
        if (n < kFnvTag) return std::nullopt;
        const uint32_t want = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
        if (Fnv1a({in + kFnvTag, n - kFnvTag}) != want) return std::nullopt;
        if (n > kFnvTag) std::memmove(out, in + kFnvTag, n - kFnvTag);
        return n - kFnvTag;
    }
    if (!aead_.Valid()) {
        if (out != in && n > 0) std::memmove(out, in, n);
        return n;
    }
    if (n < kTag) return std::nullopt;
    uint8_t nn[12];
    nonce(count_++, nn);
    if (!aead_.Open({nn, 12}, {}, {in, n}, out)) return std::nullopt;
    return n - kTag;
}

size_t PutAddressTo(uint8_t* out, const net::SocksAddr& dest) {
    size_t at = 0;
    out[at++] = uint8_t(dest.Port() >> 8);
    out[at++] = uint8_t(dest.Port());
    if (dest.IsFqdn()) {
        const size_t n = std::min<size_t>(dest.Fqdn().size(), 255);
        out[at++] = 2;
        out[at++] = uint8_t(n);
        std::memcpy(out + at, dest.Fqdn().data(), n);
        return at + n;
    }
    netip::Addr ip = dest.IP().Unmap();
    if (ip.Is4()) {
        out[at++] = 1;
        auto a = ip.As4();
        std::memcpy(out + at, a.data(), 4);
        return at + 4;
    }
    out[at++] = 3;
    auto a = ip.As16();
    std::memcpy(out + at, a.data(), 16);
    return at + 16;
}

void PutAddress(std::vector<uint8_t>& out, const net::SocksAddr& dest) {
    out.push_back(uint8_t(dest.Port() >> 8));
    out.push_back(uint8_t(dest.Port()));
    if (dest.IsFqdn()) {
        out.push_back(2);
        const std::string& h = dest.Fqdn();
        out.push_back(uint8_t(std::min<size_t>(h.size(), 255)));
        out.insert(out.end(), h.begin(), h.begin() + std::min<size_t>(h.size(), 255));
        return;
    }
    netip::Addr ip = dest.IP().Unmap();
    if (ip.Is4()) {
        out.push_back(1);
        auto a = ip.As4();
        out.insert(out.end(), a.begin(), a.end());
    } else {
        out.push_back(3);
        auto a = ip.As16();
        out.insert(out.end(), a.begin(), a.end());
    }
}

size_t GetAddress(std::span<const uint8_t> in, net::SocksAddr* dest) {
    if (in.size() < 4) return 0;
    const uint16_t port = uint16_t(in[0] << 8 | in[1]);
    switch (in[2]) {
        case 1:
            if (in.size() < 7) return 0;
            *dest = net::SocksAddr(netip::Addr::FromSlice(in.data() + 3, 4), port);
            return 7;
        case 3:
            if (in.size() < 19) return 0;
            *dest = net::SocksAddr(netip::Addr::FromSlice(in.data() + 3, 16), port);
            return 19;
        case 2: {
            const size_t n = in[3];
            if (n == 0 || in.size() < 4 + n) return 0;
            *dest = net::SocksAddr(std::string(reinterpret_cast<const char*>(in.data() + 4), n), port);
            return 4 + n;
        }
        default:
            return 0;
    }
}

std::vector<uint8_t> EncodeRequest(const BodyKeys& keys, uint8_t responseV, uint8_t option, Security security,
                                   uint8_t command, const net::SocksAddr* dest) {
    std::vector<uint8_t> h;
    h.reserve(64 + 255);
    h.push_back(1);
    h.insert(h.end(), keys.iv.begin(), keys.iv.end());
    h.insert(h.end(), keys.key.begin(), keys.key.end());
    h.push_back(responseV);
    h.push_back(option);
    uint8_t padLen = 0;
    crypto::RandomBytes({&padLen, 1});
    padLen %= 16;
    h.push_back(uint8_t(padLen << 4 | uint8_t(security)));
    h.push_back(0);
    h.push_back(command);
    if (command != kCommandMux && dest) PutAddress(h, *dest);
    if (padLen > 0) {
        size_t at = h.size();
        h.resize(at + padLen);
        crypto::RandomBytes({h.data() + at, padLen});
    }
    uint32_t f = Fnv1a(h);
    for (int i = 0; i < 4; ++i) h.push_back(uint8_t(f >> (24 - 8 * i)));
    return h;
}

namespace {

// Reads into the free room up to this much at a time.
constexpr size_t kBodyBuffer = 64 * 1024;

}  // namespace

BodyConn::BodyConn(net::ConnPtr inner, ChunkCodec writer, std::vector<uint8_t> head, bool packets)
    : inner_(std::move(inner)), writer_(std::move(writer)), head_(std::move(head)), packets_(packets) {}

BodyConn::~BodyConn() { release(); }

void BodyConn::release() {
    if (raw_.size() > 0) (void)pool::Put(std::move(raw_));
    raw_ = pool::Bytes();
    start_ = end_ = 0;
}

Task<Error> BodyConn::ensureReader() {
    if (readerReady_) co_return Error();
    if (!responseReader) co_return errors::New("vmess: no reader");
    Error err = co_await responseReader(*inner_, reader_);
    if (err) co_return err;
    readerReady_ = true;
    co_return Error();
}

Task<Error> BodyConn::WaitReadable() {
    if (plainStart_ < plainEnd_ || eof_ || readErr_) co_return Error();
    if (readerReady_ && !reader_.Chunked()) co_return net::ErrUnsupported;
    // A whole chunk waiting in the buffer is readable now; the response header or the rest of a
    // partial chunk come from below, and the caller holds no buffer meanwhile.
    size_t none = 0;
    if (readerReady_ && end_ > start_ && step({}, &none)) co_return Error();
    co_return co_await inner_->WaitReadable();
}

net::IoResult BodyConn::deliver(std::span<uint8_t> p) {
    if (plainStart_ < plainEnd_) {
        size_t n = std::min(p.size(), plainEnd_ - plainStart_);
        std::memcpy(p.data(), raw_.data() + plainStart_, n);
        plainStart_ += n;
        // A datagram is read whole or its rest is dropped.
        if (packets_) plainStart_ = plainEnd_;
        if (plainStart_ == plainEnd_ && start_ == end_) release();
        return net::IoResult{n, Error()};
    }
    return net::IoResult{0, Error()};
}

bool BodyConn::step(std::span<uint8_t> direct, size_t* delivered) {
    if (!haveSize_) {
        const size_t sb = reader_.SizeBytes();
        if (end_ - start_ < sb) return false;
        size_t chunk = 0, pad = 0;
        if (!reader_.OpenSize(raw_.data() + start_, &chunk, &pad)) {
            readErr_ = errors::New("vmess: bad chunk size");
            return true;
        }
        start_ += sb;
        if (chunk == pad + reader_.Overhead()) {
            // The end marker.
            eof_ = true;
            return true;
        }
        haveSize_ = true;
        chunk_ = chunk;
        pad_ = pad;
    }
    if (end_ - start_ < chunk_) {
        // Make room for the rest of the chunk at the front.
        if (start_ > 0 && raw_.size() - start_ < chunk_) {
            std::memmove(raw_.data(), raw_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        return false;
    }
    uint8_t* at = raw_.data() + start_;
    const size_t sealed = chunk_ - pad_;
    // A payload that fits the reader's buffer is opened straight into it, sparing the copy.
    const bool straight = direct.size() >= sealed - reader_.Overhead() && direct.size() > 0;
    std::optional<size_t> n = reader_.Open(at, sealed, straight ? direct.data() : at);
    if (!n) {
        readErr_ = errors::New("vmess: chunk authentication failed");
        return true;
    }
    if (straight) {
        *delivered = *n;
    } else {
        plainStart_ = start_;
        plainEnd_ = start_ + *n;
    }
    start_ += chunk_;
    haveSize_ = false;
    return true;
}

Task<Error> BodyConn::fill() {
    if (raw_.size() == 0) {
        // Wait without a buffer where the connection below can.
        Error w = co_await inner_->WaitReadable();
        if (w && !errors::Is(w, net::ErrUnsupported)) co_return w;
        raw_ = pool::Get(kBodyBuffer);
        start_ = end_ = 0;
    } else if (start_ == end_) {
        start_ = end_ = 0;
    }
    if (end_ == raw_.size()) {
        std::memmove(raw_.data(), raw_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    net::IoResult r = co_await inner_->Read({raw_.data() + end_, raw_.size() - end_});
    if (CfbStream* s = reader_.Stream()) s->Apply(raw_.data() + end_, r.n);
    end_ += r.n;
    if (r.n == 0 && r.err) co_return r.err;
    co_return Error();
}

Task<net::IoResult> BodyConn::Read(std::span<uint8_t> p) {
    Error ready = co_await ensureReader();
    if (ready) co_return net::IoResult{0, ready};
    if (!reader_.Chunked()) co_return co_await inner_->Read(p);
    // A stream read takes every whole chunk the buffer holds, as far as p reaches: peers that send
    // small chunks would otherwise cost a read and a write downstream for each.
    size_t total = 0;
    for (;;) {
        total += deliver(p.subspan(total)).n;
        if (p.empty() || (total > 0 && (packets_ || total == p.size())))
            co_return net::IoResult{total, Error()};
        if (readErr_ || eof_) {
            // What was decoded goes out first; the end or the error comes with the next read.
            if (total > 0) co_return net::IoResult{total, Error()};
            if (readErr_) co_return net::IoResult{0, readErr_};
            release();
            co_return net::IoResult{0, errors::ErrEOF};
        }
        size_t direct = 0;
        bool progressed = raw_.size() > 0 && step(p.subspan(total), &direct);
        if (direct > 0) {
            total += direct;
            if (start_ == end_) release();
            if (packets_) co_return net::IoResult{total, Error()};
            continue;
        }
        if (progressed) continue;
        if (total > 0) co_return net::IoResult{total, Error()};
        if (Error err = co_await fill()) {
            // A deadline ends this read only: what came of a chunk so far stays for the next one,
            // which would otherwise open the rest of it as a chunk of its own.
            if (errors::Is(err, net::ErrDeadlineExceeded)) {
                if (start_ == end_) release();
                co_return net::IoResult{0, err};
            }
            if (errors::Is(err, errors::ErrEOF) && (start_ < end_ || haveSize_))
                err = errors::ErrUnexpectedEOF;
            release();
            co_return net::IoResult{0, err};
        }
    }
}

Task<net::IoResult> BodyConn::Write(std::span<const uint8_t> p) {
    // An empty chunk would be the end marker.
    if (p.empty()) {
        Error err = co_await Flush();
        co_return net::IoResult{0, err};
    }
    if (!writer_.Chunked()) {
        if (!head_.empty()) {
            std::vector<uint8_t> joined = std::move(head_);
            head_.clear();
            joined.insert(joined.end(), p.begin(), p.end());
            net::IoResult w = co_await inner_->Write(joined);
            co_return net::IoResult{w.err ? 0 : p.size(), w.err};
        }
        co_return co_await inner_->Write(p);
    }
    if (packets_ && p.size() + writer_.Overhead() + writer_.MaxPadding() > 0xFFFF)
        co_return net::IoResult{0, errors::Wrap("vmess: datagram too large", net::ErrDatagramTooLarge)};
    // A datagram is one chunk, however large.
    const size_t maxPayload = packets_ ? std::max(p.size(), size_t(1)) : kMaxChunkPayload;
    const size_t want = head_.size() + (p.size() / maxPayload + 1) * writer_.MaxChunk(maxPayload);
    pool::Bytes out = pool::Get(int64_t(std::max(
        std::min<size_t>(want, 64 * 1024), head_.size() + writer_.MaxChunk(std::min(maxPayload, p.size())))));
    size_t off = 0, done = 0;
    if (!head_.empty()) {
        std::memcpy(out.data(), head_.data(), head_.size());
        off = head_.size();
        head_.clear();
        head_.shrink_to_fit();
    }
    Error err;
    do {
        while (done < p.size()) {
            const size_t n = std::min(maxPayload, p.size() - done);
            if (off + writer_.MaxChunk(n) > out.size() && off > 0) break;
            off += writer_.Seal(p.subspan(done, n), out.data() + off);
            done += n;
        }
        if (off > 0) {
            net::IoResult w = co_await inner_->Write({out.data(), off});
            if (w.err) {
                err = w.err;
                break;
            }
            off = 0;
        }
    } while (done < p.size());
    (void)pool::Put(std::move(out));
    co_return net::IoResult{err ? 0 : p.size(), err};
}

Task<Error> BodyConn::Flush() {
    if (head_.empty()) co_return Error();
    std::vector<uint8_t> h = std::move(head_);
    head_.clear();
    net::IoResult w = co_await inner_->Write(h);
    co_return w.err;
}

Task<void> BodyConn::sendEnd(std::shared_ptr<BodyConn> self) {
    Error err = co_await self->Flush();
    if (!err && self->writer_.Chunked()) {
        uint8_t marker[2 + kTag + kTag + kMaxPadding];
        const size_t n = self->writer_.Seal({}, marker);
        err = (co_await self->inner_->Write({marker, n})).err;
    }
    if (err) {
        (void)self->inner_->Close();
        co_return;
    }
    net::HalfClose(self->inner_);
}

// Our direction ends with the end marker: a bare end of the stream below is a broken body to the
// peer.
Error BodyConn::CloseWrite() {
    if (endSent_) return Error();
    endSent_ = true;
    runtime::Loop* home = inner_->Home();
    auto task = sendEnd(std::static_pointer_cast<BodyConn>(shared_from_this()));
    if (home) {
        runtime::SpawnOn(*home, std::move(task));
    } else {
        runtime::Spawn(std::move(task));
    }
    return Error();
}

}  // namespace core::vmess::detail::codec
