/*
 * Frames a stream with big-endian lengths, a CRC32-based header check and an Adler32 trailer,
 * after a first packet authenticated with HMAC-SHA1. Value gives each stream its own connection id
 * and IV, Encode sends the authentication packet once and then data packets, and Decode passes
 * sha1Frames to decodeFrames. No packet counter is involved, and datagrams pass through unchanged.
 */
#include "core/engine/transport/ssr/protocol/internal.h"

namespace core::ssr::protocol {

const Error errAuthSHA1V4CRC32Error = errors::Sentinel("auth_sha1_v4 decode data wrong crc32");
const Error errAuthSHA1V4LengthError = errors::Sentinel("auth_sha1_v4 decode data wrong length");
const Error errAuthSHA1V4Adler32Error = errors::Sentinel("auth_sha1_v4 decode data wrong adler32");

namespace {

size_t getRandDataLength(size_t n) {
    if (n > 1200) return 0;
    if (n > 400) return size_t(tools::RandIntn(256));
    return size_t(tools::RandIntn(512));
}

void appendBE16(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

}  // namespace

std::shared_ptr<authSHA1V4> authSHA1V4::Value(Bytes iv) const {
    auto v = std::make_shared<authSHA1V4>(*this);
    v->authData_ = template_->next();
    v->iv_ = std::move(iv);
    // The copy inherits the proxy object's flags; a set hasSentHeader would make Encode skip the
    // authentication packet.
    v->hasSentHeader = false;
    v->rawTrans = false;
    return v;
}

net::ConnPtr authSHA1V4::StreamConn(net::ConnPtr c, Bytes iv) const {
    return NewConn(std::move(c), Value(std::move(iv)));
}

Error authSHA1V4::EncodePacket(Bytes& buf, ByteView data) const {
    buf.insert(buf.end(), data.begin(), data.end());
    return Error();
}

void authSHA1V4::packData(Bytes& b, ByteView data) const {
    const size_t n = data.size(), r = getRandDataLength(n);
    // L counts the whole frame: length 2, CRC 2, padding head 1 or 3, padding, payload and Adler32
    // 4. With n = 100 and r = 200 it is 311.
    const size_t L = n + r + (r < 128 ? 9 : 11);
    const size_t start = b.size();
    appendBE16(b, L);
    tools::AppendLE16(b, uint16_t(tools::CRC32(ByteView(b).subspan(start, 2))));
    packRandData(b, r, true);
    b.insert(b.end(), data.begin(), data.end());
    tools::AppendLE32(b, tools::Adler32(ByteView(b).subspan(start)));
}

void authSHA1V4::packAuthData(Bytes& b, ByteView data) const {
    // The 12 added bytes are the authentication data, which counts as payload when the padding is
    // chosen.
    const size_t n = data.size(), r = getRandDataLength(n + 12);
    // The fixed part is length 2, CRC 4, padding head 1 or 3, authentication data 12 and HMAC 10.
    const size_t L = n + r + (r < 128 ? 29 : 31);
    const size_t start = b.size();
    appendBE16(b, L);
    // The salt and key are mixed into the CRC but not sent, so the receiver must know both to
    // verify the length.
    Bytes crcInput(b.begin() + ptrdiff_t(start), b.end());
    static constexpr std::string_view kSalt = "auth_sha1_v4";
    crcInput.insert(crcInput.end(), kSalt.begin(), kSalt.end());
    crcInput.insert(crcInput.end(), base_.Key.begin(), base_.Key.end());
    tools::AppendLE32(b, tools::CRC32(crcInput));
    packRandData(b, r, true);
    authData_.putAuthData(b);
    b.insert(b.end(), data.begin(), data.end());
    Bytes key = iv_;
    key.insert(key.end(), base_.Key.begin(), base_.Key.end());
    Bytes mac = tools::HmacSHA1(key, ByteView(b).subspan(start));
    b.insert(b.end(), mac.begin(), mac.begin() + 10);
}

Error authSHA1V4::Encode(Bytes& buf, ByteView data) {
    encodeChunks(
        buf, data, hasSentHeader, 8100, [this](Bytes& b, ByteView d) { packAuthData(b, d); },
        [this](Bytes& b, ByteView d) { packData(b, d); });
    return Error();
}

namespace {

struct sha1Frames {
    // Only the low 16 bits of the CRC are compared, as packData writes no more than those.
    static bool headerOK(const uint8_t* p) {
        return uint16_t(tools::CRC32(ByteView(p, 2))) == tools::LE16(p + 2);
    }
    // Big-endian, unlike the checksums around it; decodeFrames also uses it for the long padding
    // head.
    static size_t length16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }
    static size_t length(const uint8_t* p) { return length16(p); }
    static bool checksumOK(const uint8_t* p, size_t L) {
        return tools::Adler32(ByteView(p, L - 4)) == tools::LE32(p + L - 4);
    }
    static void accepted() {}
};

}  // namespace

Error authSHA1V4::Decode(Bytes& dst, Bytes& src) {
    static const frameRules rules{errAuthSHA1V4CRC32Error, errAuthSHA1V4LengthError,
                                  errAuthSHA1V4Adler32Error};
    sha1Frames f;
    return decodeFrames(dst, src, rawTrans, rules, f);
}

}  // namespace core::ssr::protocol
