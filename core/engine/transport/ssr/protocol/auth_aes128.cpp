/*
 * Wraps a byte stream in length-prefixed, MAC-checked packets and signs datagrams with a user id.
 * One long-lived object makes a copy per stream through Value; the copies share the user data and
 * the source of connection ids but own their counters. The first Encode emits an authentication
 * packet, the remaining bytes go through packData, and Decode runs decodeFrames with aesFrames as
 * its checks. Each direction's MAC key ends in a counter that both ends must step once per packet,
 * so packets of a stream have to keep their order.
 */
#include <cstring>

#include "core/engine/transport/ssr/protocol/internal.h"

namespace core::ssr::protocol {

const Error errAuthAES128MACError = errors::Sentinel("auth_aes128 decode data wrong mac");
const Error errAuthAES128LengthError = errors::Sentinel("auth_aes128 decode data wrong length");
const Error errAuthAES128ChksumError = errors::Sentinel("auth_aes128 decode data wrong checksum");

namespace {}  // namespace

// userData_ is built from base_, so base_ has to stay declared before it. f is kept as a bare
// pointer and must outlive this object and its copies.
authAES128::authAES128(Base base, const authAES128Function* f)
    : base_(std::move(base)),
      f_(f),
      template_(std::make_shared<authDataTemplate>()),
      userData_(initUserData(base_, f->salt, f->hashDigest)) {}

std::shared_ptr<authAES128> authAES128::Value(Bytes iv) const {
    auto v = std::make_shared<authAES128>(*this);
    v->authData_ = template_->next();
    v->iv_ = std::move(iv);
    // The copy takes over the proxy object's flags and counters, so they are reset here; both
    // counters start at 1 for the first data packet.
    v->hasSentHeader = v->rawTrans = false;
    v->packID = v->recvID = 1;
    return v;
}

net::ConnPtr authAES128::StreamConn(net::ConnPtr c, Bytes iv) const {
    return NewConn(std::move(c), Value(std::move(iv)));
}

net::EnhancePacketConnPtr authAES128::PacketConn(net::EnhancePacketConnPtr pc) const {
    return NewPacketConn(std::move(pc), std::make_shared<authAES128>(*this));
}

void authAES128::packData(Bytes& b, ByteView data, size_t fullLength) {
    const size_t n = data.size();
    size_t r = 0;
    // A chunk of exactly 1451 bytes gets no padding because the next two ranges leave it out. For
    // n = 1400 the padding is 0 to 50 bytes, so payload and padding stay below 1451.
    if (fullLength >= size_t(32768 - base_.Overhead) || n == 1451) {
        r = 0;
    } else if (n < 1451) {
        r = size_t(tools::RandIntn(1451 - n));
    } else if (n < 2911) {
        r = size_t(tools::RandIntn(2911 - n));
    } else {
        r = size_t(tools::RandIntn(32));
    }
    const Bytes& key = packetKey(sendKey_, userData_->userKey, packID++);
    // The 9 bytes are length 2, its MAC 2, padding head 1 and checksum 4; from 128 padding bytes
    // on the head takes 3. With n = 100 and r = 50, L is 159.
    const size_t L = n + r + (r < 128 ? 9 : 11);
    const size_t start = b.size();
    tools::AppendLE16(b, uint16_t(L));
    tools::Mac mac = f_->hmac(key, ByteView(b).subspan(start, 2));
    b.insert(b.end(), mac.begin(), mac.begin() + 2);
    packRandData(b, r, false);
    b.insert(b.end(), data.begin(), data.end());
    mac = f_->hmac(key, ByteView(b).subspan(start));
    b.insert(b.end(), mac.begin(), mac.begin() + 4);
}

void authAES128::packAuthData(Bytes& b, ByteView data) {
    const size_t n = data.size();
    const size_t r = size_t(n > 400 ? tools::RandIntn(512) : tools::RandIntn(1024));
    Bytes m = iv_;
    m.insert(m.end(), base_.Key.begin(), base_.Key.end());
    const size_t start = b.size();
    tools::AppendRandBytes(b, 1);
    tools::Mac mac = f_->hmac(m, ByteView(b).subspan(start, 1));
    b.insert(b.end(), mac.begin(), mac.begin() + 6);
    const size_t uid = b.size();
    b.insert(b.end(), userData_->userID, userData_->userID + 4);
    authData_.putEncryptedData(b, userData_->userKey, int(n + r + 35), int(r), f_->salt);
    mac = f_->hmac(m, ByteView(b).subspan(uid, 20));
    b.insert(b.end(), mac.begin(), mac.begin() + 4);
    tools::AppendRandBytes(b, r);
    b.insert(b.end(), data.begin(), data.end());
    mac = f_->hmac(userData_->userKey, ByteView(b).subspan(start));
    b.insert(b.end(), mac.begin(), mac.begin() + 4);
}

Error authAES128::Encode(Bytes& buf, ByteView data) {
    // The size of the whole write, not of one chunk, decides in packData whether padding is
    // dropped.
    const size_t full = data.size();
    encodeChunks(
        buf, data, hasSentHeader, 8100, [this](Bytes& b, ByteView d) { packAuthData(b, d); },
        [this, full](Bytes& b, ByteView d) { packData(b, d, full); });
    return Error();
}

namespace {

struct aesFrames {
    const authAES128Function& f;
    Bytes& key;
    uint32_t& recvID;
    bool headerOK(const uint8_t* p) const {
        return std::memcmp(f.hmac(key, ByteView(p, 2)).data(), p + 2, 2) == 0;
    }
    static size_t length16(const uint8_t* p) { return tools::LE16(p); }
    static size_t length(const uint8_t* p) { return tools::LE16(p); }
    bool checksumOK(const uint8_t* p, size_t L) const {
        return std::memcmp(f.hmac(key, ByteView(p, L - 4)).data(), p + L - 4, 4) == 0;
    }
    // Runs after header and checksum were both checked under the same counter; the new value
    // applies to the next frame, even within one Decode call.
    void accepted() {
        recvID++;
        tools::PutLE32(key.data() + key.size() - 4, recvID);  // the counter behind the user key
    }
};

}  // namespace

Error authAES128::Decode(Bytes& dst, Bytes& src) {
    static const frameRules rules{errAuthAES128MACError, errAuthAES128LengthError, errAuthAES128ChksumError};
    packetKey(recvKey_, userData_->userKey, recvID);
    aesFrames frames{*f_, recvKey_, recvID};
    return decodeFrames(dst, src, rawTrans, rules, frames);
}

Error authAES128::EncodePacket(Bytes& buf, ByteView data) const {
    const size_t start = buf.size();
    buf.insert(buf.end(), data.begin(), data.end());
    buf.insert(buf.end(), userData_->userID, userData_->userID + 4);
    tools::Mac mac = f_->hmac(userData_->userKey, ByteView(buf).subspan(start));
    buf.insert(buf.end(), mac.begin(), mac.begin() + 4);
    return Error();
}

// Not the inverse of EncodePacket: incoming datagrams are checked with base_.Key instead of the
// user key, and only the 4 MAC bytes are cut off. The result points into b.
Result<std::span<uint8_t>> authAES128::DecodePacket(std::span<uint8_t> b) const {
    if (b.size() < 4) return errAuthAES128LengthError;
    tools::Mac mac = f_->hmac(base_.Key, b.first(b.size() - 4));
    if (std::memcmp(mac.data(), b.data() + b.size() - 4, 4) != 0) return errAuthAES128ChksumError;
    return b.first(b.size() - 4);
}

}  // namespace core::ssr::protocol
