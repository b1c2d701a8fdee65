// What the server reads from a client's hello: its server name and the session id tag.

#include <cstring>

#include "core/engine/transport/shadowtls/internal.h"

namespace core::shadowtls {

namespace {

size_t u16(ByteView b, size_t p) { return size_t{b[p]} << 8 | b[p + 1]; }

Result<std::string> parseServerNameExtension(ByteView data) {
    if (data.size() < 2) return errors::ErrUnexpectedEOF;
    const size_t listLen = u16(data, 0);
    if (2 + listLen > data.size()) return errors::ErrUnexpectedEOF;
    const ByteView list = data.subspan(2, listLen);
    size_t p = 0;
    while (p < list.size()) {
        if (p + 3 > list.size()) return errors::ErrUnexpectedEOF;
        const uint8_t type = list[p];
        const size_t n = u16(list, p + 1);
        p += 3;
        if (p + n > list.size()) return errors::ErrUnexpectedEOF;
        if (type == 0 && n > 0) return std::string(reinterpret_cast<const char*>(list.data() + p), n);
        p += n;
    }
    return errors::New("shadow-tls: ClientHello has no host name");
}

}  // namespace

Result<std::string> extractServerName(ByteView frame) {
    if (frame.size() <= 8 || frame[0] != kHandshake || frame[5] != 1)
        return errors::New("shadow-tls: invalid ClientHello");
    const size_t hsLen = size_t{frame[6]} << 16 | size_t{frame[7]} << 8 | frame[8];
    if (hsLen > frame.size() - 9 || hsLen <= 34) return errors::ErrUnexpectedEOF;
    const ByteView b = frame.subspan(9, hsLen);
    size_t p = 34;  // version and random
    const size_t sid = b[p];
    p += 1 + sid;
    if (p + 2 > b.size()) return errors::ErrUnexpectedEOF;
    const size_t suites = u16(b, p);
    p += 2 + suites;
    if (p + 1 > b.size()) return errors::ErrUnexpectedEOF;
    const size_t compression = b[p];
    p += 1 + compression;
    if (p > b.size()) return errors::ErrUnexpectedEOF;
    if (p == b.size()) return errors::New("shadow-tls: ClientHello has no SNI");
    if (p + 2 > b.size()) return errors::ErrUnexpectedEOF;
    const size_t extLen = u16(b, p);
    p += 2;
    if (p + extLen > b.size()) return errors::ErrUnexpectedEOF;
    const size_t end = p + extLen;
    while (p < end) {
        if (p + 4 > end) return errors::ErrUnexpectedEOF;
        const size_t type = u16(b, p), n = u16(b, p + 2);
        p += 4;
        if (p + n > end) return errors::ErrUnexpectedEOF;
        if (type == 0) return parseServerNameExtension(b.subspan(p, n));
        p += n;
    }
    return errors::New("shadow-tls: ClientHello has no SNI");
}

Result<const User*> verifyClientHello(ByteView frame, const std::vector<User>& users) {
    constexpr size_t kTagAt = 9 + 2 + 32 + 1 + 28;  // record and handshake headers, version, random, id
    if (frame.size() < kTagAt + kTagLen) return errors::ErrUnexpectedEOF;
    if (frame[0] != kHandshake || frame[5] != 1) return errors::New("shadow-tls: unexpected ClientHello record");
    if (frame[43] != kSessionIdLen) return errors::New("shadow-tls: unexpected session ID length");
    static const uint8_t zeros[kTagLen] = {};
    for (const User& u : users) {
        Hmac h = NewHmac(u.Password);
        h.Write(frame.subspan(kHeaderLen, kTagAt - kHeaderLen));
        h.Write(zeros);
        h.Write(frame.subspan(kTagAt + kTagLen));
        auto sum = h.Sum();
        if (std::memcmp(sum.data(), frame.data() + kTagAt, kTagLen) == 0) return &u;
    }
    return errors::New("shadow-tls: ClientHello HMAC mismatch");
}

}  // namespace core::shadowtls
