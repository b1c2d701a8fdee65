#include "core/engine/listener/anytls/anytls.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/anytls/session/session.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::anytlslistener {

const Error ErrUnavailable = errors::Sentinel("not available yet");

namespace {

std::array<uint8_t, 32> sha256(const std::string& s) {
    std::array<uint8_t, 32> d;
    crypto::Digest(crypto::Hash::SHA256, {std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())},
                   d.data());
    return d;
}

}  // namespace

std::string AnyTLSServer::String() const {
    using listenerconfig::DigestOf;
    nlohmann::ordered_json j = {{"enable", Enable}, {"listen", Listen}};
    if (!Users.empty()) {
        nlohmann::ordered_json users = nlohmann::ordered_json::object();
        for (const auto& [name, password] : Users) users[name] = DigestOf(password);
        j["users"] = users;
    }
    for (auto [key, value] : {std::pair{"certificate", &Certificate}, std::pair{"client-auth-type", &ClientAuthType},
                              std::pair{"client-auth-cert", &ClientAuthCert}, std::pair{"ech-key", &EchKey}}) {
        if (!value->empty()) j[key] = *value;
    }
    if (!PrivateKey.empty()) j["private-key"] = DigestOf(PrivateKey);
    j["shadow-tls"] = listenerconfig::ToJSON(ShadowTLS);
    j["res-tls"] = listenerconfig::ToJSON(ResTLS);
    j["jls-config"] = listenerconfig::ToJSON(JLSConfig);
    if (AllowInsecure) j["allow-insecure"] = true;
    if (!PaddingScheme.empty()) j["padding-scheme"] = PaddingScheme;
    return listenerconfig::Text(j);
}

Task<void> Listener::serve(std::shared_ptr<Listener> keep, net::ConnPtr conn) {
    // `keep` holds the listener for as long as this connection runs on its own loop.
    if (tlsConfig_) conn = stdtls::Server(std::move(conn), tlsConfig_);
    co_await HandleConn(std::move(conn), additions_);
}

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    proxyserver::Closer guard{conn};
    // The digest, the padding length and the padding all come in the first read.
    buf::Buffer first = buf::Buffer::NewSize(16384);
    net::IoResult r = co_await conn->Read(first.FreeBytes());
    if (r.n == 0) co_return;
    first.Extend(r.n);
    std::span<const uint8_t> b = first.Bytes();
    if (b.size() < 34) co_return;
    std::array<uint8_t, 32> digest;
    std::copy(b.begin(), b.begin() + 32, digest.begin());
    auto user = userMap_.find(digest);
    if (user == userMap_.end()) co_return;
    const size_t paddingLen = size_t(b[32]) << 8 | b[33];
    if (b.size() < 34 + paddingLen) co_return;
    b = b.subspan(34 + paddingLen);
    if (!b.empty()) conn = net::NewCachedConn(conn, std::vector<uint8_t>(b.begin(), b.end()));
    first.Release();
    additions.push_back(sslistener::WithInUser(user->second));

    guard.conn.reset();
    anytls::session::StreamHandler onStream = [self = shared_from_this(),
                                               additions](anytls::session::StreamPtr s) -> Task<void> {
        return self->serveStream(std::move(s), additions);
    };
    Error err = co_await anytls::session::ServeSession(std::move(conn), padding_, std::move(onStream));
    (void)err;  // a failing session ends silently
}

Task<void> Listener::serveStream(anytls::session::StreamPtr stream, std::vector<Addition> additions) {
    socks5::AddrResult target = co_await socks5::ReadAddr0(*stream);
    if (target.err) {
        (void)stream->Close();
        co_return;
    }
    if (Error err = co_await stream->HandshakeSuccess()) {
        (void)stream->Close();
        co_return;
    }
    co_await handler_->HandleSocket(target.addr, stream, std::move(additions));
    (void)stream->Close();
}

Result<std::shared_ptr<Listener>> New(AnyTLSServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    if (additions.empty())
        additions = {sslistener::WithInName("DEFAULT-ANYTLS"), sslistener::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    sl->additions_ = std::move(additions);

    Result<proxyserver::Security> security = proxyserver::ServerSecurity(config, ErrUnavailable);
    if (!security) return security.Err();
    for (const auto& [name, password] : config.Users) sl->userMap_[sha256(password)] = name;
    if (!config.PaddingScheme.empty() &&
        !anytls::padding::UpdatePaddingScheme(config.PaddingScheme, *sl->padding_))
        return errors::New("incorrect padding scheme format");
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = tunnel,
                                                     .Type = constant::Type::AnyTLS,
                                                     .Additions = {},
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = {}});
    if (herr) return herr;
    sl->handler_ = std::move(handler);
    Result<proxyserver::ListenerWrap> wrap = proxyserver::CamouflageWrap(config, tunnel);
    if (!wrap) return wrap.Err();
    if (!security->Certificate && !*wrap && !config.AllowInsecure)
        return errors::New("disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config");
    sl->tlsConfig_ = std::move(security->TLS);
    sl->config_ = std::move(config);

    if (Error err = sl->sockets_.Open(*lc, sl->config_.Listen, *wrap,
                                      [sl](net::ConnPtr c) { return sl->serve(sl, std::move(c)); }))
        return err;
    return sl;
}

}  // namespace core::anytlslistener
