#include "core/engine/transport/socks4/socks4.h"

#include <array>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"

namespace core::socks4 {
namespace {

constexpr uint8_t kVersion = 4;
// A user id or host name holds at most this many bytes before its terminating zero.
constexpr size_t kMaxField = 256;

// One read per byte: what follows the request belongs to the relayed stream.
Task<Result<std::string>> ReadUntilNull(net::Conn& r) {
    std::string out;
    uint8_t b[1];
    for (;;) {
        net::IoResult got = co_await net::ReadFull(r, b);
        if (got.err) co_return got.err;
        if (b[0] == 0) co_return out;
        if (out.size() == kMaxField) co_return ErrDataTooLong;
        out.push_back(static_cast<char>(b[0]));
    }
}

// 0.0.0.x with x not 0 asks the server to resolve a host name sent after the user id.
bool IsSocks4aMarker(const std::array<uint8_t, 4>& ip) {
    return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
}

}  // namespace

const Error ErrVersionMismatched = errors::Sentinel("version code mismatched");
const Error ErrCommandNotSupported = errors::Sentinel("command not supported");
const Error ErrDataTooLong = errors::Sentinel("readUntilNull: data too long");
const Error ErrRequestIdentdMismatched =
    errors::Sentinel("request rejected because the client program and identd report different user-ids");

Task<ServerHandshakeResult> ServerHandshake(net::Conn& rw, auth::AuthenticatorPtr authenticator) {
    ServerHandshakeResult res;
    std::array<uint8_t, 8> req{};
    net::IoResult got = co_await net::ReadFull(rw, req);
    if (got.err) {
        res.err = got.err;
        co_return res;
    }
    if (req[0] != kVersion) {
        res.err = ErrVersionMismatched;
        co_return res;
    }
    res.command = req[1];
    if (res.command != CmdConnect) {
        res.err = ErrCommandNotSupported;
        co_return res;
    }

    Result<std::string> user = co_await ReadUntilNull(rw);
    if (!user) {
        res.err = user.Err();
        co_return res;
    }
    res.user = std::move(*user);

    const std::array<uint8_t, 4> ip{req[4], req[5], req[6], req[7]};
    std::string host;
    if (IsSocks4aMarker(ip)) {
        Result<std::string> name = co_await ReadUntilNull(rw);
        if (!name) {
            res.err = name.Err();
            co_return res;
        }
        host = std::move(*name);
    }
    if (host.empty()) host = netip::Addr::From4(ip).String();
    const uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
    res.addr = netip::JoinHostPort(host, std::to_string(port));

    const bool ok = !authenticator || authenticator->Verify(res.user, "");
    // The reply echoes the request's port and address bytes, 0.0.0.x included.
    std::array<uint8_t, 8> reply{
        0, ok ? RequestGranted : RequestIdentdMismatched, req[2], req[3], req[4], req[5], req[6], req[7]};
    net::IoResult sent = co_await rw.Write(reply);
    res.err = ok ? sent.err : ErrRequestIdentdMismatched;
    co_return res;
}

}  // namespace core::socks4
