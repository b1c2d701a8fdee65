#include <array>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::socks5 {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kAuthSuccess = 0;
constexpr uint8_t kAuthFailure = 1;

Task<core::Error> Send(net::Conn& w, std::span<const uint8_t> b) {
    net::IoResult r = co_await w.Write(b);
    co_return r.err;
}

Task<core::Error> Recv(net::Conn& r, std::span<uint8_t> b) {
    net::IoResult got = co_await net::ReadFull(r, b);
    co_return got.err;
}

// Every length that follows comes from one byte, so no address outgrows MaxAddrLen.
size_t AddrBodyLen(uint8_t atyp, uint8_t nameLen) {
    switch (atyp) {
        case static_cast<uint8_t>(AddrType::IPv4):
            return 4 + 2;
        case static_cast<uint8_t>(AddrType::IPv6):
            return 16 + 2;
        default:
            return size_t{nameLen} + 2;
    }
}

bool KnownType(uint8_t atyp) {
    return atyp == static_cast<uint8_t>(AddrType::IPv4) ||
           atyp == static_cast<uint8_t>(AddrType::DomainName) || atyp == static_cast<uint8_t>(AddrType::IPv6);
}

}  // namespace

Task<Result<uint8_t>> ReadByte(net::Conn& r) {
    uint8_t b[1];
    core::Error err = co_await Recv(r, b);
    if (err) co_return err;
    co_return b[0];
}

Task<ReadAddrResult> ReadAddr(net::Conn& r, std::span<uint8_t> buf) {
    if (buf.size() < MaxAddrLen) co_return ReadAddrResult{{}, ErrShortBuffer};
    net::IoResult got = co_await net::ReadFull(r, buf.first(1));
    if (got.err) co_return ReadAddrResult{{}, got.err};
    const uint8_t atyp = buf[0];
    if (!KnownType(atyp)) co_return ReadAddrResult{buf.first(1), ErrAddressNotSupported};
    size_t have = 1;
    uint8_t nameLen = 0;
    if (atyp == static_cast<uint8_t>(AddrType::DomainName)) {
        got = co_await net::ReadFull(r, buf.subspan(1, 1));
        if (got.err) co_return ReadAddrResult{buf.first(1), got.err};
        nameLen = buf[1];
        have = 2;
    }
    got = co_await net::ReadFull(r, buf.subspan(have, AddrBodyLen(atyp, nameLen)));
    co_return ReadAddrResult{buf.first(have + got.n), got.err};
}

Task<AddrResult> ReadAddr0(net::Conn& r) {
    Result<uint8_t> atyp = co_await ReadByte(r);
    if (!atyp) co_return AddrResult{{}, atyp.Err()};
    std::vector<uint8_t> out{*atyp};
    if (!KnownType(*atyp)) co_return AddrResult{Addr(out), ErrAddressNotSupported};
    uint8_t nameLen = 0;
    if (*atyp == static_cast<uint8_t>(AddrType::DomainName)) {
        Result<uint8_t> l = co_await ReadByte(r);
        if (!l) co_return AddrResult{Addr(out), l.Err()};
        nameLen = *l;
        out.push_back(nameLen);
    }
    const size_t have = out.size();
    out.resize(have + AddrBodyLen(*atyp, nameLen));
    net::IoResult got = co_await net::ReadFull(r, std::span<uint8_t>(out).subspan(have));
    out.resize(have + got.n);
    co_return AddrResult{Addr(out), got.err};
}

Task<ServerHandshakeResult> ServerHandshake(net::Conn& rw, auth::AuthenticatorPtr authenticator) {
    ServerHandshakeResult res;
    std::array<uint8_t, MaxAddrLen> buf{};

    // VER is not checked: the caller dispatched on it already.
    res.err = co_await Recv(rw, std::span(buf).first(2));
    if (res.err) co_return res;
    const uint8_t nmethods = buf[1];
    res.err = co_await Recv(rw, std::span(buf).first(nmethods));
    if (res.err) co_return res;

    // A client that can only send credentials gets them accepted rather than no usable method.
    if (!authenticator && nmethods == 1 && buf[0] == AuthUserPass) authenticator = auth::AlwaysValid();

    if (authenticator) {
        const uint8_t chosen[] = {kVersion, AuthUserPass};
        res.err = co_await Send(rw, chosen);
        if (res.err) co_return res;
        const uint8_t failure[] = {kAuthVersion, kAuthFailure};

        res.err = co_await Recv(rw, std::span(buf).first(2));
        if (res.err) co_return res;
        const uint8_t ulen = buf[1];
        if (ulen == 0) {
            core::Error ignored = co_await Send(rw, failure);
            res.err = ErrAuth;
            co_return res;
        }
        res.err = co_await Recv(rw, std::span(buf).first(ulen));
        if (res.err) co_return res;
        std::string user(reinterpret_cast<const char*>(buf.data()), ulen);

        Result<uint8_t> plen = co_await ReadByte(rw);
        if (!plen) {
            res.err = plen.Err();
            co_return res;
        }
        if (*plen == 0) {
            core::Error ignored = co_await Send(rw, failure);
            res.user = std::move(user);
            res.err = ErrAuth;
            co_return res;
        }
        res.err = co_await Recv(rw, std::span(buf).first(*plen));
        if (res.err) co_return res;
        std::string_view pass(reinterpret_cast<const char*>(buf.data()), *plen);

        const bool ok = authenticator->Verify(user, pass);
        res.user = std::move(user);
        if (!ok) {
            core::Error ignored = co_await Send(rw, failure);
            res.err = ErrAuth;
            co_return res;
        }
        const uint8_t success[] = {kAuthVersion, kAuthSuccess};
        res.err = co_await Send(rw, success);
        if (res.err) co_return res;
    } else {
        const uint8_t chosen[] = {kVersion, AuthNone};
        res.err = co_await Send(rw, chosen);
        if (res.err) co_return res;
    }

    res.err = co_await Recv(rw, std::span(buf).first(3));
    if (res.err) co_return res;
    res.command = buf[1];
    ReadAddrResult target = co_await ReadAddr(rw, buf);
    res.addr = Addr(target.addr);
    res.err = target.err;
    if (res.err) co_return res;

    if (res.command != CmdConnect && res.command != CmdUDPAssociate) {
        res.err = ErrCommandNotSupported;
        co_return res;
    }
    // BND.ADDR and BND.PORT are this end of the TCP connection, for UDP ASSOCIATE too.
    Addr bound = ParseAddrToSocksAddr(rw.LocalAddr());
    if (bound.Empty()) {
        res.err = ErrAddressNotSupported;
        co_return res;
    }
    std::vector<uint8_t> reply{kVersion, 0, 0};
    reply.insert(reply.end(), bound.Bytes().begin(), bound.Bytes().end());
    res.err = co_await Send(rw, reply);
    co_return res;
}

Task<Result<Addr>> ClientHandshake(net::Conn& rw, Addr addr, uint8_t command, std::optional<SocksUser> user) {
    if (user && (user->Username.size() > 255 || user->Password.size() > 255)) co_return ErrCredentialsTooLong;
    const uint8_t greeting[] = {kVersion, 1, user ? AuthUserPass : AuthNone};
    core::Error err = co_await Send(rw, greeting);
    if (err) co_return err;

    std::array<uint8_t, MaxAddrLen> buf{};
    err = co_await Recv(rw, std::span(buf).first(2));
    if (err) co_return err;
    if (buf[0] != kVersion) co_return ErrVersion;
    if (buf[1] == AuthUserPass) {
        if (!user) co_return ErrAuth;
        std::vector<uint8_t> req{kAuthVersion, static_cast<uint8_t>(user->Username.size())};
        req.insert(req.end(), user->Username.begin(), user->Username.end());
        req.push_back(static_cast<uint8_t>(user->Password.size()));
        req.insert(req.end(), user->Password.begin(), user->Password.end());
        err = co_await Send(rw, req);
        if (err) co_return err;
        err = co_await Recv(rw, std::span(buf).first(2));
        if (err) co_return err;
        if (buf[1] != kAuthSuccess) co_return ErrRejectedUserPass;
    } else if (buf[1] != AuthNone) {
        co_return ErrNeedAuth;
    }

    std::vector<uint8_t> req{kVersion, command, 0};
    req.insert(req.end(), addr.Bytes().begin(), addr.Bytes().end());
    err = co_await Send(rw, req);
    if (err) co_return err;
    err = co_await Recv(rw, std::span(buf).first(3));
    if (err) co_return err;
    // A refusal must not pass for a dial that worked and whose stream then ends.
    if (buf[1] != 0) co_return errors::Make<Error>(buf[1]);
    ReadAddrResult bound = co_await ReadAddr(rw, buf);
    if (bound.err) co_return bound.err;
    co_return Addr(bound.addr);
}

}  // namespace core::socks5
