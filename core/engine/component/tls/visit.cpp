#include "core/engine/component/tls/visit.h"

#include <string>

#include "core/engine/common/crypto/crypto.h"

namespace core::tls {

namespace {

void AppendHpackLiteral(Bytes& out, std::string_view name, std::string_view value) {
    // Literal without indexing, new name, no Huffman; lengths below 127.
    out.push_back(0x00);
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    if (value.size() < 127) {
        out.push_back(static_cast<uint8_t>(value.size()));
    } else {
        out.push_back(0x7F);
        size_t rest = value.size() - 127;
        while (rest >= 128) {
            out.push_back(static_cast<uint8_t>(rest % 128 + 128));
            rest /= 128;
        }
        out.push_back(static_cast<uint8_t>(rest));
    }
    out.insert(out.end(), value.begin(), value.end());
}

std::string paddingCookie() {
    uint8_t r;
    crypto::RandomBytes({&r, 1});
    return "padding=" + std::string(30 + r % 32, '0');
}

}  // namespace

void AppendH2Frame(Bytes& out, uint8_t type, uint8_t flags, uint32_t stream, ByteView payload) {
    out.push_back(static_cast<uint8_t>(payload.size() >> 16));
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.push_back(type);
    out.push_back(flags);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(stream >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes BrowserVisitRequest(bool h2, std::string_view serverName, std::string_view userAgent) {
    if (!h2) {
        std::string req = "GET / HTTP/1.1\r\nHost: " + std::string(serverName) +
                          "\r\nUser-Agent: " + std::string(userAgent) + "\r\nCookie: " + paddingCookie() +
                          "\r\nAccept-Encoding: gzip\r\n\r\n";
        return Bytes(req.begin(), req.end());
    }
    const std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Bytes out(preface.begin(), preface.end());
    AppendH2Frame(out, 0x4, 0, 0, {});  // SETTINGS
    Bytes headers;
    headers.push_back(0x82);  // :method GET
    headers.push_back(0x87);  // :scheme https
    headers.push_back(0x84);  // :path /
    AppendHpackLiteral(headers, ":authority", serverName);
    AppendHpackLiteral(headers, "user-agent", userAgent);
    AppendHpackLiteral(headers, "cookie", paddingCookie());
    AppendH2Frame(out, 0x1, 0x5, 1, headers);  // HEADERS, END_STREAM | END_HEADERS
    return out;
}

}  // namespace core::tls
