/*
 * Masks and pads stream packets without sending the padding's size: the receiver recomputes it,
 * and the payload's place, from the previous packet's hash. Each direction keeps a chainSide with
 * that hash, an RC4 keystream, a generator and a packet counter, which must advance in step with
 * the peer. The first Encode emits authentication data that sets up cipher and hash for both
 * directions, so decoding can't start before it. Datagrams carry their own seed and use no stream
 * state. authChainB changes only how stream padding lengths are chosen.
 */
#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace core::ssr::protocol {

const Error errAuthChainLengthError = errors::Sentinel("auth_chain decode data wrong length");
const Error errAuthChainChksumError = errors::Sentinel("auth_chain decode data wrong checksum");

namespace {

std::string_view chars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Where the payload sits among r padding bytes.
size_t insertPosition(size_t n, size_t r, tools::XorShift128Plus& g) {
    // Sender and receiver make this draw right after the padding length, from the same generator,
    // so the position needs no field in the packet.
    if (r == 0 || n == 0) return 0;
    return size_t(g.Next() % 8589934609ull % r);
}

}  // namespace

// Seeding from the last hash and n makes the result repeatable on the other end. A payload of 500
// bytes gets 0 to 520 bytes of padding; above 1440 there is none and the generator is left
// untouched.
int chainARandLength(int n, ByteView h, tools::XorShift128Plus& g) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(h, n);
    if (n > 1300) return int(g.Next() % 31);
    if (n > 900) return int(g.Next() % 127);
    if (n > 400) return int(g.Next() % 521);
    return int(g.Next() % 1021);
}

authChainA::authChainA(Base base, std::string salt)
    : base_(std::move(base)),
      salt_(std::move(salt)),
      template_(std::make_shared<authDataTemplate>()),
      userData_(initUserData(base_, salt_, nullptr)),
      userKeyB64_(base64::Encode(base64::Encoding::kStd, chars(userData_->userKey))) {}

authChainA::RC4Key authChainA::rc4Key(ByteView hash) const {
    // The key derivation of 16 bytes is one MD5 of the text; the text is built in a reused buffer.
    thread_local std::string text;
    // assign drops the text of the previous call on this thread, which Append would otherwise
    // extend.
    text.assign(userKeyB64_);
    base64::Append(base64::Encoding::kStd, chars(hash), text);
    RC4Key key;
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
    return key;
}

int authChainA::randDataLength(int n, ByteView h, tools::XorShift128Plus& g) const {
    return chainARandLength(n, h, g);
}

// Leaves send, recv and the flags at their defaults, so a new value never continues another
// stream's hash or cipher. Only streams take a connection id from the shared template.
authChainA::authChainA(const authChainA& proxy, Bytes iv, bool stream)
    : base_(proxy.base_),
      salt_(proxy.salt_),
      template_(proxy.template_),
      userData_(proxy.userData_),
      userKeyB64_(proxy.userKeyB64_),
      iv_(std::move(iv)) {
    if (stream) authData_ = template_->next();
}

std::shared_ptr<authChainA> authChainA::Value(Bytes iv) const {
    return std::make_shared<authChainA>(*this, std::move(iv), true);
}

std::shared_ptr<authChainA> authChainB::Value(Bytes iv) const {
    auto v = std::make_shared<authChainB>(*this, std::move(iv), true);
    // The size lists aren't copied by the constructor, and randDataLength takes a modulus by their
    // lengths, so they must be filled before the stream is used.
    v->initDataSize();
    return v;
}

// The lists depend only on base_.Key, so two ends with the same key get the same ones. The draws
// must keep their order: a count of 4 to 11, that many sizes, a count of 8 to 23, then those
// sizes. Each size lies in 0 to 1439; a draw that leaves 2100 after the first modulus becomes 60.
void authChainB::initDataSize() {
    tools::XorShift128Plus g;
    g.InitFromBin(base_.Key);
    auto fill = [&g](std::vector<int>& list, uint64_t count) {
        list.clear();
        for (uint64_t i = 0; i < count; i++) list.push_back(int(g.Next() % 2340 % 2040 % 1440));
        std::sort(list.begin(), list.end());
    };
    const uint64_t n1 = g.Next() % 8 + 4;
    fill(dataSizeList, n1);
    const uint64_t n2 = g.Next() % 16 + 8;
    fill(dataSizeList2, n2);
}

// Pads the packet up to a size from the lists. With sizes 100, 400, 900, 1300, n = 200 and an
// overhead of 4, the search for 204 starts at index 1; a drawn offset of 1 picks 900 and returns
// 696, while an offset of 3 runs past the end and moves on to the second list.
int authChainB::randDataLength(int n, ByteView h, tools::XorShift128Plus& g) const {
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(h, n);
    const int o = base_.Overhead;
    auto lower = [](const std::vector<int>& list, int v) {
        return size_t(std::lower_bound(list.begin(), list.end(), v) - list.begin());
    };
    size_t pos = lower(dataSizeList, n + o);
    size_t finalPos = pos + size_t(g.Next() % dataSizeList.size());
    if (finalPos < dataSizeList.size()) return dataSizeList[finalPos] - n - o;
    pos = lower(dataSizeList2, n + o);
    finalPos = pos + size_t(g.Next() % dataSizeList2.size());
    if (finalPos < dataSizeList2.size()) return dataSizeList2[finalPos] - n - o;
    // Past the end of the second list too, the result is 0 unless the offset was the largest
    // possible one; only then do the ranges below apply.
    if (finalPos < pos + dataSizeList2.size() - 1) return 0;
    if (n > 1300) return int(g.Next() % 31);
    if (n > 900) return int(g.Next() % 127);
    if (n > 400) return int(g.Next() % 521);
    return int(g.Next() % 1021);
}

net::ConnPtr authChainA::StreamConn(net::ConnPtr c, Bytes iv) const {
    return NewConn(std::move(c), Value(std::move(iv)));
}

net::EnhancePacketConnPtr authChainA::PacketConn(net::EnhancePacketConnPtr pc) const {
    // A plain authChainA also serves authChainB here, since the datagram methods never use the
    // size lists.
    return NewPacketConn(std::move(pc), std::make_shared<authChainA>(*this, Bytes(), false));
}

void authChainA::packAuthData(Bytes& b, ByteView data) {
    Bytes m = iv_;
    m.insert(m.end(), base_.Key.begin(), base_.Key.end());
    const size_t start = b.size();
    tools::AppendRandBytes(b, 4);
    send.lastHash = tools::HmacMD5(m, ByteView(b).subspan(start, 4));
    const RC4Key key = rc4Key(send.lastHash);
    // Both directions start from the same key but need separate cipher objects, because each
    // consumes its own keystream.
    send.rc4 = shadowstream::NewRC4(key);
    recv.rc4 = shadowstream::NewRC4(key);
    b.insert(b.end(), send.lastHash.begin(), send.lastHash.begin() + 8);
    const size_t uid = b.size();
    // The user id is masked with hash bytes 8 to 11, which are not among the 8 bytes sent; the
    // receiver has to compute the hash itself.
    tools::AppendLE32(b, tools::LE32(userData_->userID) ^ tools::LE32(send.lastHash.data() + 8));
    authData_.putEncryptedData(b, userData_->userKey, base_.Overhead, 0, salt_);
    // This hash covers the masked id and the encrypted block, 20 bytes in all. It also starts the
    // chain for the receiving direction.
    recv.lastHash = tools::HmacMD5(userData_->userKey, ByteView(b).subspan(uid, 20));
    b.insert(b.end(), recv.lastHash.begin(), recv.lastHash.begin() + 4);
    packData(b, data, send);
}

void authChainA::packData(Bytes& b, ByteView data, chainSide& side) {
    const size_t n = data.size();
    const Bytes& key = packetKey(side.key, userData_->userKey, side.id++);
    const size_t start = b.size();
    // Only the payload length is sent, masked with the last two bytes of the previous hash. With n
    // = 100, r = 40 and p = 10 the packet is 2 + 10 + 100 + 30 + 2 = 144 bytes.
    tools::AppendLE16(b, uint16_t(n ^ tools::LE16(side.lastHash.data() + 14)));
    const size_t r = size_t(randDataLength(int(n), side.lastHash, side.random));
    const size_t p = insertPosition(n, r, side.random);
    tools::AppendRandBytes(b, p);
    const size_t at = b.size();
    b.insert(b.end(), data.begin(), data.end());
    if (n) side.rc4->XORKeyStream(b.data() + at, b.data() + at, n);
    tools::AppendRandBytes(b, r - p);
    const tools::Mac mac = tools::MacMD5(key, ByteView(b).subspan(start));
    // The new hash may replace the old one only now, after the length mask and the padding were
    // derived from the old one.
    side.lastHash.assign(mac.begin(), mac.end());
    b.insert(b.end(), side.lastHash.begin(), side.lastHash.begin() + 2);
}

Error authChainA::Encode(Bytes& buf, ByteView data) {
    encodeChunks(
        buf, data, hasSentHeader, 2800, [this](Bytes& b, ByteView d) { packAuthData(b, d); },
        [this](Bytes& b, ByteView d) { packData(b, d, send); });
    return Error();
}

Error authChainA::decodeData(Bytes& dst, Bytes& src, chainSide& side, bool firstDrop) {
    if (passThrough(rawTrans, dst, src)) return Error();
    // There is no cipher until packAuthData has run, so bytes arriving before the first Encode are
    // dropped with an error and later ones pass through undecoded.
    if (!side.rc4) {
        rawTrans = true;
        src.clear();
        return errAuthChainLengthError;
    }
    size_t at = 0;
    Error err;
    while (src.size() - at >= 5) {
        uint8_t* p = src.data() + at;
        const size_t n = tools::LE16(p) ^ tools::LE16(side.lastHash.data() + 14);
        // Works on a copy of the generator, so that an incomplete frame can be measured again on
        // the next call from the same state.
        tools::XorShift128Plus g = side.random;
        const size_t r = size_t(randDataLength(int(n), side.lastHash, g));
        const size_t L = n + r;
        // The first frame must hold at least the two bytes that are skipped below; otherwise the
        // copied range would have a negative length.
        if (L >= 4096 || (firstDrop && side.id == 1 && n < 2)) {
            rawTrans = true;
            err = errAuthChainLengthError;
            at = src.size();
            break;
        }
        if (src.size() - at < L + 4) break;
        const tools::Mac mac =
            tools::MacMD5(packetKey(side.key, userData_->userKey, side.id), ByteView(p, L + 2));
        if (std::memcmp(mac.data(), p + L + 2, 2) != 0) {
            rawTrans = true;
            err = errAuthChainChksumError;
            at = src.size();
            break;
        }
        // State moves on only after the whole frame is present and its MAC matches. Decrypting
        // earlier would use up keystream that a retry needs.
        side.random = g;
        side.lastHash.assign(mac.begin(), mac.end());
        const size_t pos = insertPosition(n, r, side.random);
        uint8_t* payload = p + 2 + pos;
        if (n) side.rc4->XORKeyStream(payload, payload, n);
        const size_t skip = firstDrop && side.id == 1 ? 2 : 0;
        dst.insert(dst.end(), payload + skip, payload + n);
        side.id++;
        at += L + 4;
    }
    src.erase(src.begin(), src.begin() + ptrdiff_t(at));
    return err;
}

Error authChainA::Decode(Bytes& dst, Bytes& src) { return decodeData(dst, src, recv, true); }

// Everything of a datagram lives on the stack: its hash, generator and cipher.
Error authChainA::EncodePacket(Bytes& buf, ByteView data) const {
    uint8_t a[3];
    crypto::RandomBytes(a);
    const tools::Mac d = tools::MacMD5(base_.Key, a);
    tools::XorShift128Plus g;
    g.InitFromBin(d);
    const size_t r = size_t(g.Next() % 127);
    const size_t start = buf.size();
    buf.insert(buf.end(), data.begin(), data.end());
    if (!data.empty()) {
        shadowstream::RC4 rc4(rc4Key(d));
        rc4.XORKeyStream(buf.data() + start, buf.data() + start, data.size());
    }
    tools::AppendRandBytes(buf, r);
    buf.insert(buf.end(), a, a + 3);
    tools::AppendLE32(buf, tools::LE32(userData_->userID) ^ tools::LE32(d.data()));
    const tools::Mac mac = tools::MacMD5(userData_->userKey, ByteView(buf).subspan(start));
    buf.push_back(mac[0]);
    return Error();
}

// An incoming datagram ends in 7 seed bytes and 1 MAC byte, unlike the 3 seed bytes and masked id
// that EncodePacket writes. With m = 128 and r = 20 the payload is the first 100 bytes, decrypted
// in place.
Result<std::span<uint8_t>> authChainA::DecodePacket(std::span<uint8_t> b) const {
    const size_t m = b.size();
    if (m < 9) return errAuthChainLengthError;
    const tools::Mac mac = tools::MacMD5(userData_->userKey, b.first(m - 1));
    if (mac[0] != b[m - 1]) return errAuthChainChksumError;
    const tools::Mac d = tools::MacMD5(base_.Key, b.subspan(m - 8, 7));
    tools::XorShift128Plus g;
    g.InitFromBin(d);
    const size_t r = size_t(g.Next() % 127);
    // Keeps the unsigned subtraction below from wrapping when the derived padding is longer than
    // the datagram.
    if (m < 8 + r) return errAuthChainLengthError;
    std::span<uint8_t> payload = b.first(m - 8 - r);
    if (!payload.empty()) {
        shadowstream::RC4 rc4(rc4Key(d));
        rc4.XORKeyStream(payload.data(), payload.data(), payload.size());
    }
    return payload;
}

}  // namespace core::ssr::protocol
