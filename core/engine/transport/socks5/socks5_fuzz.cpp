// Feeds arbitrary bytes to a handshake as the peer's side of the stream, then to the address and
// UDP header parsers. The first byte picks the handshake (SOCKS5 server, SOCKS4 server, SOCKS5
// client) and whether credentials are in play.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/socks4/socks4.h"
#include "core/engine/transport/socks5/socks5.h"

namespace {

using namespace core;

// Reads come from the input, a few bytes at a time so that every partial read is exercised; writes
// are dropped.
class InputConn final : public net::Conn {
  public:
    explicit InputConn(std::span<const uint8_t> in) : in_(in) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // Once the input is used up each read reports end of file, so a handshake waiting for more
        // bytes ends.
        if (in_.empty()) co_return net::IoResult{0, errors::ErrEOF};
        // With 8 input bytes and a large buffer the reads give 3, 3 and 2 bytes.
        size_t n = std::min({p.size(), in_.size(), size_t{3}});
        std::memcpy(p.data(), in_.data(), n);
        in_ = in_.subspan(n);
        co_return net::IoResult{n, {}};
    }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override { return {}; }
    net::AddrPtr LocalAddr() const override {
        return net::TCPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 1080));
    }
    net::AddrPtr RemoteAddr() const override { return LocalAddr(); }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    std::span<const uint8_t> in_;
};

class OneUser final : public auth::Authenticator {
  public:
    std::vector<std::string> Users() const override { return {"u"}; }
    bool Verify(std::string_view user, std::string_view pass) const override {
        return user == "u" && pass == "p";
    }
};

runtime::Task<void> Handshake(std::span<const uint8_t> stream, uint8_t pick,
                              auth::AuthenticatorPtr authenticator) {
    // Lives in the coroutine frame, so it outlasts the handshake that holds a reference to it.
    InputConn conn(stream);
    switch (pick % 3) {
        case 0: {
            socks5::ServerHandshakeResult r =
                co_await socks5::ServerHandshake(conn, std::move(authenticator));
            (void)r.addr.String();
            (void)r.addr.UDPAddr();
            break;
        }
        case 1: {
            socks4::ServerHandshakeResult r =
                co_await socks4::ServerHandshake(conn, std::move(authenticator));
            (void)socks5::ParseAddr(r.addr);
            break;
        }
        default: {
            std::optional<socks5::SocksUser> user;
            // A non-null authenticator doubles as the flag for credentials on the client side,
            // with the same pair that OneUser accepts.
            if (authenticator) user = socks5::SocksUser{"u", "p"};
            Result<socks5::Addr> bound =
                co_await socks5::ClientHandshake(conn, socks5::ParseAddr("example.com:443"), 1, user);
            if (bound) (void)bound->String();
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> in(data, size);
    auth::AuthenticatorPtr authenticator;
    // Bit 0 turns credentials on and the remaining bits, modulo 3, pick the handshake. A first
    // byte of 3 gives credentials and 3 >> 1 = 1, the SOCKS4 server; a first byte of 4 gives no
    // credentials and 2, the SOCKS5 client.
    if (in[0] & 1) authenticator = std::make_shared<OneUser>();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, Handshake(in.subspan(1), in[0] >> 1, authenticator), boost::asio::detached);
    // Runs the handshake to its end before returning, which matters because the coroutine holds a
    // view of the input.
    io.run();

    // The parsers get the whole input, first byte included. A datagram header passes only when
    // that byte is 0, which also picks the SOCKS5 server without credentials. For SplitAddr the
    // same byte is the address type.
    socks5::UDPPacket packet = socks5::DecodeUDPPacket(in);
    (void)packet.addr.String();
    socks5::Addr split(socks5::SplitAddr(in));
    (void)split.String();
    (void)split.UDPAddr();
    return 0;
}
