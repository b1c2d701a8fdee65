/*
 * Maps protocol names to implementations and adapts these to stream and packet connections, next
 * to the helpers they share for padding, timestamps, user data and connection ids. PickProtocol
 * builds the long-lived object; protocols that wrap a connection come back to NewConn or
 * NewPacketConn with a value for it. Conn encodes each write as a whole and reads until a frame
 * yields payload, keeping partial frames in underDecoded_ and unread payload in decoded_.
 * PacketConn treats each datagram on its own through a const protocol.
 */
#include "core/engine/transport/ssr/protocol/protocol.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/shadowsocks/core/core.h"
#include "core/engine/transport/shadowsocks/shadowaead/wrap.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace core::ssr::protocol {

// The time comes from ntp::Now and is cut to the 32 bits the authentication data has room for.
uint32_t unixNow() {
    return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}

void packRandData(Bytes& b, size_t r, bool bigEndian) {
    // The stored number counts the head itself: r = 50 gives the byte 51, r = 200 gives 0xFF and
    // then 203. The short form ends at 128, so it can't be mistaken for the 0xFF marker.
    if (r < 128) {
        b.push_back(uint8_t(r + 1));
    } else {
        b.push_back(0xff);
        const uint16_t v = uint16_t(r + 3);
        if (bigEndian) {
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
        } else {
            tools::AppendLE16(b, v);
        }
    }
    tools::AppendRandBytes(b, r);
}

// A connection id of 0 means nothing was drawn yet. The id is drawn from 24 bits and then raised
// by one, so a returned id is never 0; past 0xFF000000 both ids are drawn anew, well before the
// counter could wrap. The lock lets streams opened at the same time get different ids.
authData authDataTemplate::next() {
    std::lock_guard lock(mutex_);
    if (d_.connectionID == 0 || d_.connectionID > 0xFF000000u) {
        tools::Bytes id;
        tools::AppendRandBytes(id, 4);
        std::memcpy(d_.clientID, id.data(), 4);
        d_.connectionID = uint32_t(tools::RandIntn(uint64_t(1) << 32)) & 0xFFFFFF;
    }
    d_.connectionID++;
    return d_;
}

// Appends exactly 12 bytes, which the length calculation in authSHA1V4::packAuthData relies on.
void authData::putAuthData(Bytes& b) const {
    tools::AppendLE32(b, unixNow());
    b.insert(b.end(), clientID, clientID + 4);
    tools::AppendLE32(b, connectionID);
}

void authData::putEncryptedData(Bytes& b, ByteView userKey, int padding1, int padding2,
                                std::string_view salt) const {
    // The plaintext is time, client id, connection id and two 16-bit numbers, 4 + 4 + 4 + 2 + 2
    // bytes. It fills one AES block, and callers count on exactly 16 bytes being appended.
    uint8_t block[16];
    tools::PutLE32(block, unixNow());
    std::memcpy(block + 4, clientID, 4);
    tools::PutLE32(block + 8, connectionID);
    tools::PutLE16(block + 12, uint16_t(padding1));
    tools::PutLE16(block + 14, uint16_t(padding2));
    const std::string text = base64::Encode(base64::Encoding::kStd,
                                            {reinterpret_cast<const char*>(userKey.data()), userKey.size()}) +
                             std::string(salt);
    // The salt is the protocol's name, so the same user key yields a different AES key for each
    // protocol.
    const std::vector<uint8_t> key = shadowsocks::Kdf(text, 16);
    uint8_t out[32];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One block under a zero IV: CBC gives the block's plain AES encryption.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, block, 16);
    EVP_CIPHER_CTX_free(ctx);
    b.insert(b.end(), out, out + 16);
}

// Chooses how much of the first write travels in the authentication packet. A first byte of 3 and
// a second of 11 give 15, plus 0 to 31 random bytes, but never more than the data holds; empty
// data gives 0.
size_t getDataLength(ByteView data) {
    size_t head = 30;
    if (data.size() >= 2) {
        switch (data[0] & 7) {
            case 1:
                head = 7;
                break;
            case 3:
                head = size_t(data[1]) + 4;
                break;
            case 4:
                head = 19;
                break;
            default:
                head = 30;
        }
    }
    return std::min(data.size(), head + size_t(tools::RandIntn(32)));
}

// A parameter such as "1234:secret:more" gives the id 1234 and the key "secret"; whatever follows
// the second colon is ignored. The result is built once per proxy object and shared by its
// connections.
std::shared_ptr<const userData> initUserData(const Base& base, std::string_view salt,
                                             tools::Bytes (*hashDigest)(ByteView)) {
    auto u = std::make_shared<userData>();
    std::string_view param = base.Param;
    const size_t colon = param.find(':');
    if (colon != std::string_view::npos) {
        std::string_view number = param.substr(0, colon);
        std::string_view rest = param.substr(colon + 1);
        std::string_view key = rest.substr(0, rest.find(':'));
        uint32_t id = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
        // The digits must fill the whole part before the colon and fit in 32 bits; otherwise a
        // warning is logged and the fallback below takes over.
        if (ec != std::errc() || end != number.data() + number.size() || number.empty() || number[0] == '-' ||
            number[0] == '+') {
            log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", salt);
        } else {
            tools::PutLE32(u->userID, id);
            ByteView k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
            u->userKey = hashDigest ? hashDigest(k) : Bytes(k.begin(), k.end());
        }
    }
    // Reached without a colon, after a bad number, or with an empty key part that isn't hashed.
    // The proxy key is then used as it is, and a random id replaces any parsed one.
    if (u->userKey.empty()) {
        u->userKey = base.Key;
        tools::Bytes id;
        tools::AppendRandBytes(id, 4);
        std::memcpy(u->userID, id.data(), 4);
    }
    return u;
}

Error origin::Decode(Bytes& dst, Bytes& src) {
    dst.insert(dst.end(), src.begin(), src.end());
    src.clear();
    return Error();
}
Error origin::Encode(Bytes& buf, ByteView data) {
    buf.insert(buf.end(), data.begin(), data.end());
    return Error();
}
Error origin::EncodePacket(Bytes& buf, ByteView data) const {
    buf.insert(buf.end(), data.begin(), data.end());
    return Error();
}

namespace {

using runtime::Task;
constexpr size_t kReadBuffer = 32768;

class Conn final : public ::core::obfs::ObfsConn {
  public:
    Conn(net::ConnPtr inner, ProtocolPtr value) : ObfsConn(std::move(inner)), protocol_(std::move(value)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // An empty read would read as the end to the core's readers, so wait for a whole frame.
        while (decoded_.empty()) {
            pool::Bytes b = pool::Get(kReadBuffer);
            net::IoResult r = co_await inner_->Read(b.span());
            // Taken only after the read has returned, so a stream that waits for data doesn't hold
            // decode buffers.
            takeBuffers();
            underDecoded_.insert(underDecoded_.end(), b.data(), b.data() + r.n);
            (void)pool::Put(std::move(b));
            // End of stream is reported even if underDecoded_ still holds part of a frame, since
            // that part can't be completed any more.
            if (r.n == 0) co_return net::IoResult{0, r.err ? r.err : errors::ErrEOF};
            if (Error err = protocol_->Decode(decoded_, underDecoded_)) co_return net::IoResult{0, err};
            // An error that arrived along with bytes is returned only if those bytes completed no
            // payload; otherwise the payload is delivered first.
            if (decoded_.empty() && r.err) co_return net::IoResult{0, r.err};
        }
        co_return net::IoResult{take(p), Error()};
    }

    // An idle stream waits without a buffer: decoding needs none until bytes are there.
    Task<Error> WaitReadable() override {
        // Decoded bytes must count as readable at once, because the inner connection may have
        // nothing more to signal.
        if (!decoded_.empty()) co_return Error();
        // A partial frame has to survive the wait, so this buffer is released only when empty;
        // decoded_ is known to be empty here.
        if (underDecoded_.empty()) tools::ReleaseBuffer(underDecoded_);
        tools::ReleaseBuffer(decoded_);
        co_return co_await inner_->WaitReadable();
    }

    // Follows the same steps as Read without suspending, with a stack buffer in place of a pooled
    // one.
    net::IoResult TryRead(std::span<uint8_t> p) override {
        while (decoded_.empty()) {
            takeBuffers();
            uint8_t scratch[16384];
            net::IoResult r = inner_->TryRead(scratch);
            underDecoded_.insert(underDecoded_.end(), scratch, scratch + r.n);
            if (r.n == 0) return {0, r.err ? r.err : errors::ErrEOF};
            if (Error err = protocol_->Decode(decoded_, underDecoded_)) return {0, err};
            if (decoded_.empty() && r.err) return {0, r.err};
        }
        return {take(p), Error()};
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        Bytes out = tools::TakeBuffer();
        // Only an estimate to avoid regrowth; longer padding still fits because the buffer can
        // grow.
        out.reserve(p.size() + p.size() / 64 + 1200);
        Error err = protocol_->Encode(out, p);
        // An empty write after the authentication packet encodes to nothing and isn't passed on.
        // Encoding has already advanced the protocol's counters, so a failed write can't be
        // repeated on the same stream.
        if (!err && !out.empty()) err = (co_await inner_->Write(out)).err;
        tools::GiveBuffer(std::move(out));
        if (err) co_return net::IoResult{0, err};
        // Reports the plaintext size, not the larger encoded size, as callers count their own
        // bytes.
        co_return net::IoResult{p.size(), Error()};
    }

  private:
    // The decode buffers come from the thread's list, where an idle wait put them.
    void takeBuffers() {
        if (decoded_.capacity() == 0) decoded_ = tools::TakeBuffer();
        if (underDecoded_.capacity() == 0) underDecoded_ = tools::TakeBuffer();
    }

    size_t take(std::span<uint8_t> p) {
        const size_t n = std::min(p.size(), decoded_.size());
        std::memcpy(p.data(), decoded_.data(), n);
        decoded_.erase(decoded_.begin(), decoded_.begin() + ptrdiff_t(n));
        // Gives back memory after a large burst; swapping is needed because erasing or clearing
        // keeps the capacity.
        if (decoded_.empty() && decoded_.capacity() > kReadBuffer) Bytes().swap(decoded_);
        if (underDecoded_.empty() && underDecoded_.capacity() > kReadBuffer) Bytes().swap(underDecoded_);
        return n;
    }

    ProtocolPtr protocol_;
    Bytes decoded_, underDecoded_;  // reader
};

class PacketConn final : public shadowaead::CodecPacketConn {
  public:
    PacketConn(net::EnhancePacketConnPtr inner, std::shared_ptr<const Protocol> value)
        : CodecPacketConn(std::move(inner)), protocol_(std::move(value)) {}

  protected:
    // EncodePacket appends to a growing buffer while dst has a fixed size, so the datagram is
    // built aside and copied only if it fits.
    Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst,
                                    std::span<const uint8_t> plaintext) const override {
        Bytes out = tools::TakeBuffer();
        // 160 covers the largest addition here: auth_chain adds up to 126 padding bytes and 8
        // fixed ones.
        out.reserve(plaintext.size() + 160);
        Error err = protocol_->EncodePacket(out, plaintext);
        if (!err && out.size() > dst.size()) err = net::ErrDatagramTooLarge;
        if (!err) std::memcpy(dst.data(), out.data(), out.size());
        // The size is read before the buffer is moved away, and the buffer goes back on the error
        // path too.
        const size_t n = out.size();
        tools::GiveBuffer(std::move(out));
        if (err) return err;
        return dst.first(n);
    }
    Result<std::span<uint8_t>> Unpack(std::span<uint8_t> pkt) const override {
        return protocol_->DecodePacket(pkt);
    }

  private:
    std::shared_ptr<const Protocol> protocol_;
};

// overhead is the number of bytes PickProtocol adds to Base.Overhead, which the padding rules of
// auth_aes128 and auth_chain_b read.
struct Registered {
    int overhead;
    std::function<ProtocolPtr(Base)> make;
};

// authAES128 objects keep the address of these tables, so they must live for the whole program.
const authAES128Function kMD5{"auth_aes128_md5", tools::MacMD5, tools::MD5Sum};
const authAES128Function kSHA1{"auth_aes128_sha1", tools::MacSHA1, tools::SHA1Sum};

const std::vector<std::pair<std::string_view, Registered>>& registry() {
    static const std::vector<std::pair<std::string_view, Registered>> r = {
        {"origin", {0, [](Base) { return ProtocolPtr(std::make_shared<origin>()); }}},
        {"auth_sha1_v4", {7, [](Base b) { return ProtocolPtr(std::make_shared<authSHA1V4>(std::move(b))); }}},
        {"auth_aes128_md5",
         {9, [](Base b) { return ProtocolPtr(std::make_shared<authAES128>(std::move(b), &kMD5)); }}},
        {"auth_aes128_sha1",
         {9, [](Base b) { return ProtocolPtr(std::make_shared<authAES128>(std::move(b), &kSHA1)); }}},
        {"auth_chain_a",
         {4, [](Base b) { return ProtocolPtr(std::make_shared<authChainA>(std::move(b), "auth_chain_a")); }}},
        {"auth_chain_b",
         {4, [](Base b) { return ProtocolPtr(std::make_shared<authChainB>(std::move(b), "auth_chain_b")); }}},
    };
    return r;
}

}  // namespace

// value holds the counters and keys of one stream, so it must not be shared between two stateful
// connections.
net::ConnPtr NewConn(net::ConnPtr inner, ProtocolPtr value) {
    return std::make_shared<Conn>(std::move(inner), std::move(value));
}

net::EnhancePacketConnPtr NewPacketConn(net::EnhancePacketConnPtr inner,
                                        std::shared_ptr<const Protocol> value) {
    return std::make_shared<PacketConn>(std::move(inner), std::move(value));
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base base) {
    for (const auto& [n, reg] : registry()) {
        if (n == name) {
            // Added to whatever the base already carries, and before make, because the protocol
            // takes its own copy of the base.
            base.Overhead += reg.overhead;
            return reg.make(std::move(base));
        }
    }
    return gofmt::Errorf("protocol %s not supported", name);
}

}  // namespace core::ssr::protocol
