#include "core/engine/transport/shadowquic/jls.h"

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/quic.h"

namespace core::shadowquic {

quic::TlsConfig ClientTLS(ClientTLSOption option) {
    quic::TlsConfig t;
    t.serverName = option.ServerName;
    t.alpn = option.ALPN;
    auto o = std::make_shared<const ClientTLSOption>(std::move(option));
    t.backend = tls::QuicClientBackend([o]() -> Result<tls::Config> {
        tls::Config c;
        c.ServerName = o->ServerName;
        c.NextProtos = o->ALPN;
        c.RootCAs = o->Roots;
        c.Time = o->Time;
        c.ClientSessionCache = o->Sessions;
        jls::BindClientHooks(c, o->User);
        return c;
    });
    return t;
}

Result<quic::TlsConfig> ServerTLS(const std::string& certificatePem, const std::string& privateKeyPem,
                                  std::vector<std::string> alpn, std::vector<jls::User> users,
                                  tls::ClockFunc time, bool zeroRTT) {
    Result<tls::Certificate> cert = tls::X509KeyPair(certificatePem, privateKeyPem);
    if (!cert) return cert.Err();
    auto base = std::make_shared<tls::ServerConfig>();
    base->Certificates = {std::move(*cert)};
    base->NextProtos = alpn;
    base->Time = std::move(time);
    if (zeroRTT) {
        base->SessionTicketKey = tls::NewSessionTicketKey();
        base->EarlyData = std::make_shared<tls::EarlyDataFilter>();
    }
    quic::TlsConfig t;
    t.alpn = std::move(alpn);
    auto all = std::make_shared<const std::vector<jls::User>>(std::move(users));
    t.backend = tls::QuicServerBackend([base, all]() -> Result<std::shared_ptr<const tls::ServerConfig>> {
        auto c = std::make_shared<tls::ServerConfig>(*base);
        jls::BindServerHooks(*c, *all);
        return std::shared_ptr<const tls::ServerConfig>(std::move(c));
    });
    return t;
}

Task<Error> VerifyJLSServer(runtime::ContextPtr ctx, quic::Connection& conn) {
    if (Error err = co_await conn.HandshakeComplete(ctx)) co_return err;
    if (tls::QuicConnectionState(conn).JLS != tls::JLSStatus::Authenticated) co_return jls::ErrAuthenticationFailed;
    co_return Error();
}

std::optional<std::string> JLSUser(const quic::Connection& conn) {
    tls::ConnectionState st = tls::QuicConnectionState(conn);
    if (st.JLS != tls::JLSStatus::Authenticated || st.JLSUser.empty()) return std::nullopt;
    return st.JLSUser;
}

}  // namespace core::shadowquic
