/*
 * Turns a listening socket into a running inbound: ListenAuthServer opens the socket and wraps it
 * in TLS or reality as the configuration asks, and StartListener spawns the task that accepts on
 * it. Each accepted connection goes through serveOne, which picks the auth store, sets the
 * handshake deadline and returns the handler's task. The Listener and its accept loop share the
 * socket and an atomic closed flag. Close raises the flag before it closes the socket, and the
 * loop relies on that order to tell a shutdown from a failure.
 */
#include <atomic>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/inner/inner.h"
#include "core/engine/listener/reality/reality.h"

namespace core::httplistener {

namespace {

// Held as a plain nanosecond count so that it can be changed atomically while connections are
// being accepted. serveOne reads it for each connection, so a change leaves deadlines already set
// as they are.
std::atomic<int64_t> handshakeTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

// Every accepted connection is a TLS server connection; its handshake runs on its first read,
// on the connection's own task, so a slow client never holds up the accept loop.
class tlsListener final : public net::Listener {
  public:
    tlsListener(net::ListenerPtr inner, stdtls::ConfigPtr config)
        : inner_(std::move(inner)), config_(std::move(config)) {}
    Task<Result<net::ConnPtr>> Accept() override {
        Result<net::ConnPtr> c = co_await inner_->Accept();
        if (!c) co_return c.Err();
        co_return net::ConnPtr(stdtls::Server(std::move(*c), config_));
    }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr Addr() const override { return inner_->Addr(); }

  private:
    net::ListenerPtr inner_;
    stdtls::ConfigPtr config_;
};

// An unknown or empty text falls through to NoClientCert instead of failing; wrap may still raise
// that mode when a client CA is configured.
stdtls::ClientAuthType clientAuthType(const std::string& text) {
    if (text == "request") return stdtls::ClientAuthType::RequestClientCert;
    if (text == "require-any") return stdtls::ClientAuthType::RequireAnyClientCert;
    if (text == "verify-if-given") return stdtls::ClientAuthType::VerifyClientCertIfGiven;
    if (text == "require-and-verify") return stdtls::ClientAuthType::RequireAndVerifyClientCert;
    return stdtls::ClientAuthType::NoClientCert;
}

// Reality's dial callback has to return a task, while inner::HandleTcp hands back its result
// directly; this coroutine only carries the finished result across.
Task<Result<net::ConnPtr>> readyConn(Result<net::ConnPtr> c) { co_return c; }

Result<net::ListenerPtr> wrap(net::ListenerPtr socket, const constant::TunnelPtr& tunnel,
                              const listenerconfig::AuthServer& config) {
    bool certificate = !config.Certificate.empty() && !config.PrivateKey.empty();
    auto tlsConfig = std::make_shared<stdtls::Config>();
    if (certificate) {
        Result<ca::KeyPairLoader> loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
        if (!loader) return loader.Err();
        tlsConfig->GetCertificate = [loader = *loader](const stdtls::ClientHelloInfo&) { return loader(); };
        // The standard server stack offers no Encrypted Client Hello.
        if (!config.EchKey.empty()) return errors::New("ech-key is not available yet for this inbound");
    }
    stdtls::ClientAuthType mode = clientAuthType(config.ClientAuthType);
    // A client CA named without a mode asks for the strictest check: ClientAuthCert set and
    // ClientAuthType empty ends as RequireAndVerifyClientCert. The request and require-any modes
    // stay as given, and the CA is not loaded for them.
    if (!config.ClientAuthCert.empty() && mode == stdtls::ClientAuthType::NoClientCert)
        mode = stdtls::ClientAuthType::RequireAndVerifyClientCert;
    tlsConfig->ClientAuth = mode;
    if (mode == stdtls::ClientAuthType::VerifyClientCertIfGiven ||
        mode == stdtls::ClientAuthType::RequireAndVerifyClientCert) {
        Result<stdtls::CertPoolPtr> pool = ca::LoadCertificates(config.ClientAuthCert);
        if (!pool) return pool.Err();
        tlsConfig->ClientCAs = *pool;
    }
    // Reality excludes both a certificate and client authentication. The mode tested here is the
    // one raised above, so a client CA alone is enough to be refused.
    if (!config.RealityConfig.PrivateKey.empty()) {
        if (certificate) return errors::New("certificate is unavailable in reality");
        if (mode != stdtls::ClientAuthType::NoClientCert)
            return errors::New("client-auth is unavailable in reality");
        reality::HandleTcpFunc dial = [tunnel](std::string address, std::string proxy) {
            return readyConn(inner::HandleTcp(tunnel, address, proxy));
        };
        Result<reality::Builder> builder = reality::Build(config.RealityConfig, std::move(dial));
        if (!builder) return builder.Err();
        return builder->NewListener(std::move(socket));
    }
    if (certificate)
        return net::ListenerPtr(std::make_shared<tlsListener>(std::move(socket), std::move(tlsConfig)));
    return socket;
}

Task<void> closed() { co_return; }

// A plain function, not a coroutine: the checks need no frame of their own, which would stay with
// every long-lived connection. The handler's task takes its arguments by value, so it outlives
// neither the handler nor the accept loop.
Task<void> serveOne(net::ConnPtr conn, bool admission, const listenerauth::AuthStorePtr& store,
                    const ConnHandler& handle) {
    listenerauth::AuthStorePtr chosen = store ? store : listenerauth::Nil();
    if (admission) {
        if (!inbound::IsRemoteAddrDisAllowed(conn->RemoteAddr())) {
            (void)conn->Close();
            return closed();
        }
        if (inbound::SkipAuthRemoteAddr(conn->RemoteAddr())) chosen = listenerauth::Nil();
    }
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
    return handle(std::move(conn), std::move(chosen));
}

// Everything is taken by value because the spawned coroutine outlives StartListener's frame. The
// flag is shared, not read through the Listener, which may be gone while the loop still runs.
Task<void> acceptLoop(net::ListenerPtr socket, std::shared_ptr<std::atomic<bool>> closed, bool admission,
                      listenerauth::AuthStorePtr store, ConnHandler handle) {
    net::ConnHandler serve = [admission, store, handle = std::move(handle)](net::ConnPtr conn) {
        return serveOne(std::move(conn), admission, store, handle);
    };
    while (!closed->load()) {
        // Serve pauses on descriptor and memory exhaustion; any other failure before Close is
        // retried after a short pause so that a broken socket cannot spin a loop.
        Error err = co_await net::Serve(socket, serve);
        // Closing the socket makes Serve return as well, so the flag is read again here; otherwise
        // a shutdown would first sit through the pause below.
        if (closed->load()) break;
        (void)err;
        co_await runtime::Sleep(std::chrono::milliseconds(5));
    }
}

}  // namespace

void SetHandshakeTimeout(std::chrono::nanoseconds timeout) { handshakeTimeoutNs.store(timeout.count()); }
std::chrono::nanoseconds HandshakeTimeout() { return std::chrono::nanoseconds(handshakeTimeoutNs.load()); }

std::vector<Addition> DefaultAdditions(const std::string& name) {
    return {inbound::WithInName(name), inbound::WithSpecialRules("")};
}

Result<net::ListenerPtr> ListenAuthServer(constant::InboundListenConfig& lc,
                                          const constant::TunnelPtr& tunnel,
                                          const listenerconfig::AuthServer& config) {
    Result<net::ListenerPtr> socket = lc.Listen(runtime::Context::Background(), "tcp", config.Listen);
    if (!socket) return socket.Err();
    Result<net::ListenerPtr> wrapped = wrap(*socket, tunnel, config);
    // wrap received its own copy of the socket pointer, so the original is still at hand to be
    // closed when, for example, the certificate does not load.
    if (!wrapped) (void)(*socket)->Close();
    return wrapped;
}

class ListenerAccess {
  public:
    static const std::shared_ptr<std::atomic<bool>>& Closed(Listener& l) { return l.closed_; }
};

ListenerPtr StartListener(net::ListenerPtr socket, std::string addr, bool admission,
                          listenerauth::AuthStorePtr store, ConnHandler handle) {
    auto l = std::make_shared<Listener>(socket, std::move(addr));
    runtime::Spawn(acceptLoop(std::move(socket), ListenerAccess::Closed(*l), admission, std::move(store),
                              std::move(handle)));
    return l;
}

std::string Listener::Address() const { return listener_->Addr()->String(); }

Error Listener::Close() {
    // With these two calls swapped, the loop could see Serve fail while the flag is still down and
    // treat the shutdown as a broken socket.
    closed_->store(true);
    return listener_->Close();
}

}  // namespace core::httplistener
