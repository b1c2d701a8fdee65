/*
 * Turns accepted sockets into VLESS sessions for the tunnel. New builds the handler, the user
 * table and the optional layers first and opens the sockets last; from then on serve takes each
 * connection through TLS and whichever of XHTTP, gRPC or WebSocket is configured. All of these end
 * in HandleConn, which removes the encryption layer if there is one and passes the stream to
 * Service::NewConnection. That reads the request, checks user and flow, and hands a stream or
 * packet connection to the shared handler. Errors travel back as return values and end the
 * connection without a reply.
 */
#include "core/engine/listener/vless/vless.h"

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "core/engine/transport/vmess/vmess.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::vlesslistener {

const Error ErrUnavailable = errors::Sentinel("not available yet");

std::string VlessServer::String() const {
    using listenerconfig::DigestOf, listenerconfig::ToJSON;
    // Ordered objects keep the keys in the order of insertion, so equal settings give equal text.
    // Moving the Put calls below would change the text for every configuration.
    nlohmann::ordered_json users = nlohmann::ordered_json::array();
    for (const VlessUser& u : Users)
        users.push_back({{"Username", u.Username}, {"UUID", DigestOf(u.UUID)}, {"Flow", u.Flow}});
    nlohmann::ordered_json j = {{"Enable", Enable}, {"Listen", Listen},
                                {"Users", users},   {"Decryption", DigestOf(Decryption)},
                                {"WsPath", WsPath}, {"XHTTPConfig", ToJSON(XHTTPConfig)}};
    proxyserver::PutTLSKeys(j, *this);
    j["AllowInsecure"] = AllowInsecure;
    proxyserver::PutLayerKeys(j, *this);
    j["mux-option"] = ToJSON(MuxOption);
    return listenerconfig::Text(j);
}

void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
    std::map<vless::UUIDBytes, std::string> users;
    std::map<std::string, std::string> userFlow;
    // The shortest list sets the limit, so surplus entries in the longer ones are ignored.
    for (size_t i = 0; i < names.size() && i < uuids.size() && i < flows.size(); ++i) {
        // Keyed by the UUID's bytes, so different spellings of one UUID meet in one entry. If a
        // UUID repeats, the last name stays; flows are keyed by name, so entries sharing a name
        // share the last flow given.
        users[utils::UUIDMap(uuids[i]).bytes] = names[i];
        userFlow[names[i]] = flows[i];
    }
    // Both tables are built in full before they replace the old ones, so users missing from the
    // new lists are gone.
    userMap_ = std::move(users);
    userFlow_ = std::move(userFlow);
}

// Checks run from the cheapest up: the request must parse, the UUID must be known and the flow
// must fit before any wrapper is built. The handler sees a connection only after all of them pass.
Task<Error> Service::NewConnection(std::vector<Addition> additions, net::ConnPtr conn) {
    Result<vless::Request> req = co_await vless::ReadRequest(*conn);
    if (!req) co_return req.Err();
    auto user = userMap_.find(req->uuid);
    if (user == userMap_.end()) co_return gofmt::Errorf("unknown UUID: %s", utils::UUID{req->uuid}.String());
    // UpdateUsers fills both maps together, so a user found above has an entry here, possibly an
    // empty one.
    const std::string& expected = userFlow_[user->second];
    const std::string& requested = req->addons.Flow;
    // A request without a flow passes whatever the user's entry says; one that names a flow must
    // match it exactly. For a user without a flow, any named flow gives "expected none".
    if (!requested.empty() && requested != expected)
        co_return gofmt::Errorf("flow mismatch: expected %s, but got %s",
                                expected.empty() ? "none" : expected, requested);
    // conn is copied, not moved, because Vision needs the connection underneath as well as the
    // wrapped stream, and the addresses are read from it later.
    net::ConnPtr stream = vless::NewServerConn(conn);
    if (!requested.empty()) {
        // A flow can match the user's entry and still be one that isn't implemented, so the name
        // is checked again here.
        if (requested != vless::kFlowVision) co_return gofmt::Errorf("unknown flow: %s", requested);
        Result<net::ConnPtr> v = vision::NewConn(std::move(stream), conn, req->uuid);
        if (!v) co_return gofmt::Errorf("initialize vision: %w", v.Err());
        stream = std::move(*v);
    }
    sing::InboundContext ctx{std::move(additions), conn->LocalAddr(), user->second};
    sing::InboundMetadata md{"vless", proxyserver::SocksOfRemote(conn->RemoteAddr()), req->destination};
    switch (req->command) {
        case vless::kCommandTCP:
            co_return co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(md));
        case vless::kCommandUDP: {
            if (!requested.empty()) co_return gofmt::Errorf("%s flow does not support UDP", requested);
            // The packet connection is told the request's destination, because the stream carries
            // the datagrams of that one target.
            net::PacketConnPtr pc = vless::NewServerPacketConn(std::move(stream), req->destination);
            co_return co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
        }
        case vless::kCommandMux:
            // The bridge serves the Mux.Cool sessions, XUDP among them.
            md.Destination = net::SocksAddr(std::string(vmess::kMuxCoolHost), 0);
            co_return co_await handler_->NewConnection(std::move(ctx), std::move(stream), std::move(md));
        default:
            co_return gofmt::Errorf("unknown command: %d", int(req->command));
    }
}

Error Listener::Close() {
    if (decryption_) decryption_->Close();
    return sockets_.Close();
}

// The order of the branches matters. XHTTP comes first and takes the connection whole, then gRPC,
// then WebSocket, and a bare VLESS stream is what remains when none of them applies.
Task<void> Listener::serve(std::shared_ptr<Listener> keep, net::ConnPtr conn) {
    // `keep` holds the listener for as long as this stream runs on its own loop.
    if (tlsConfig_) conn = stdtls::Server(std::move(conn), tlsConfig_);
    if (xhttpHandler_) {
        proxyserver::ConnHandler ws;
        // ServeXHTTP consumes the connection, so a WebSocket request on the same port can be
        // served only through this callback. It stays empty when no path is set.
        if (!config_.WsPath.empty())
            ws = [raw = this](net::ConnPtr c) { return raw->HandleConn(std::move(c), raw->additions_); };
        co_await proxyserver::ServeXHTTP(std::move(conn), tlsConfig_ != nullptr, xhttpHandler_, grpcHandler_,
                                         config_.WsPath, std::move(ws));
        co_return;
    }
    // conn is passed as a copy because a false result means the connection was not taken and the
    // code below still has to serve it.
    if (grpcHandler_ &&
        co_await proxyserver::ServeHTTP2(conn, tlsConfig_ != nullptr, !config_.WsPath.empty(), grpcHandler_))
        co_return;
    if (!config_.WsPath.empty()) {
        Result<net::ConnPtr> ws =
            co_await proxyserver::UpgradeWebsocket(std::move(conn), config_.WsPath, true);
        if (ws) co_await HandleConn(std::move(*ws), additions_);
        co_return;
    }
    // No additions are passed for a bare stream; the handler got the listener's own list in New.
    co_await HandleConn(std::move(conn), {});
}

Task<void> Listener::HandleConn(net::ConnPtr conn, std::vector<Addition> additions) {
    // The guard is set up before the handshake, so a client that fails it is closed as well.
    proxyserver::Closer guard{conn};
    if (decryption_) {
        Result<encryption::CommonConnPtr> c = co_await decryption_->Handshake(conn);
        if (!c) co_return;
        // From here on conn yields decrypted bytes, so the service reads a plain VLESS request in
        // either case.
        conn = std::move(*c);
    }
    (void)co_await service_->NewConnection(std::move(additions), conn);
}

Result<std::shared_ptr<Listener>> New(VlessServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions) {
    // The defaults apply only as a pair: a caller who passes even one addition gets neither of
    // them.
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VLESS"), inbound::WithSpecialRules("")};
    std::shared_ptr<Listener> sl(new Listener());
    // The list is copied here because the handler's options below move it away.
    sl->additions_ = additions;
    auto [handler, herr] = sing::NewListenerHandler({.Tunnel = tunnel,
                                                     .Type = constant::Type::Vless,
                                                     .Additions = std::move(additions),
                                                     .UDPTimeout = std::chrono::nanoseconds(0),
                                                     .MuxOption = config.MuxOption});
    if (herr) return herr;
    sl->service_ = std::make_shared<Service>(std::move(handler));
    std::vector<std::string> names, uuids, flows;
    for (const VlessUser& u : config.Users) {
        names.push_back(u.Username);
        uuids.push_back(u.UUID);
        flows.push_back(u.Flow);
    }
    // The table is filled before any socket opens, so the first connection already finds its user.
    sl->service_->UpdateUsers(names, uuids, flows);

    // A failed New drops the instance, which ends its ticket cleanup.
    Result<std::shared_ptr<encryption::ServerInstance>> decryption = encryption::NewServer(config.Decryption);
    if (!decryption) return decryption.Err();
    sl->decryption_ = std::move(*decryption);

    Result<proxyserver::Security> security = proxyserver::ServerSecurity(config, ErrUnavailable);
    if (!security) return security.Err();
    const bool certificate = security->Certificate;
    std::shared_ptr<stdtls::Config> tlsConfig = std::move(security->TLS);
    Result<proxyserver::ListenerWrap> wrap = proxyserver::CamouflageWrap(config, tunnel);
    if (!wrap) return wrap.Err();
    // The protocol list is edited while tlsConfig is still mutable; the listener later keeps it as
    // const. WebSocket appends "http/1.1" and gRPC puts "h2" in front, so with both set an empty
    // list becomes h2, http/1.1.
    if (!config.WsPath.empty() && tlsConfig) tlsConfig->NextProtos.push_back("http/1.1");
    if (!config.GrpcServiceName.empty() && tlsConfig)
        tlsConfig->NextProtos.insert(tlsConfig->NextProtos.begin(), "h2");
    // Each call is one stream: the listener outlives its connections' handlers.
    if (!config.GrpcServiceName.empty())
        sl->grpcHandler_ = proxyserver::NewGrpcHandler(
            config.GrpcServiceName, sl,
            [raw = sl.get()](net::ConnPtr c) { return raw->HandleConn(std::move(c), raw->additions_); });
    if (config.XHTTPOn()) {
        Result<xhttp::Config> x = proxyserver::XHTTPServerConfig(config.XHTTPConfig);
        if (!x) return x.Err();
        // The callback holds a raw pointer because the handler is stored in the listener itself; a
        // shared pointer would make the two keep each other alive.
        Result<xhttp::ServerHandlerPtr> h = xhttp::NewServerHandler(
            std::move(*x),
            [raw = sl.get()](net::ConnPtr c) { return raw->HandleConn(std::move(c), raw->additions_); },
            nullptr);
        if (!h) return h.Err();
        sl->xhttpHandler_ = std::move(*h);
        if (tlsConfig) proxyserver::OfferXHTTPProtocols(tlsConfig->NextProtos);
    }
    // One of the four is enough. With only Decryption set, certificate is false and the wrap is
    // empty, but decryption_ is set, so the server starts. With none of them it is refused before
    // a port is opened.
    if (!certificate && !*wrap && !sl->decryption_ && !config.AllowInsecure)
        return errors::New(
            "disallow using Vless without any "
            "certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure "
            "config");
    sl->tlsConfig_ = std::move(tlsConfig);
    // config is moved only after its last use above; from here on config_ is the one to read.
    sl->config_ = std::move(config);

    // Opening comes last because a connection may arrive on another loop at once, and serve reads
    // the members set above without a lock. The callback holds the listener and gives serve a
    // shared pointer of its own for each connection.
    if (Error err = sl->sockets_.Open(*lc, sl->config_.Listen, *wrap,
                                      [sl](net::ConnPtr c) { return sl->serve(sl, std::move(c)); }))
        return err;
    return sl;
}

}  // namespace core::vlesslistener
