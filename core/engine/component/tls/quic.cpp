// The handshake of a QUIC connection on this stack: the connection's crypto data goes in by level,
// the handshake runs on inside that call as far as the bytes take it, and what it writes and the
// secrets it makes go straight back.

#include "core/engine/component/tls/quic.h"

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/handshake_internal.h"

namespace core::tls {

namespace {

class quicBackend final : public quic::TlsBackend, public std::enable_shared_from_this<quicBackend> {
  public:
    explicit quicBackend(TLSConnPtr conn) : conn_(std::move(conn)) {}

    Error Start(std::shared_ptr<quic::TlsBackendHost> host) override {
        Conn::Impl& s = conn_->impl();
        s.quic = std::move(host);
        if (s.isClient) {
            // Before the pre-shared key, which stays last.
            auto& exts = s.helloLayout.Extensions;
            auto at = std::find_if(exts.begin(), exts.end(), [](const ExtensionPtr& e) {
                return dynamic_cast<PreSharedKeyExtension*>(e.get());
            });
            at = exts.insert(at, std::make_shared<GenericExtension>(extQUICTransportParameters,
                                                                    s.quic->LocalTransportParams()));
            exts.insert(at + 1, std::make_shared<EarlyDataExtension>());
        }
        auto self = shared_from_this();
        runtime::SpawnOn(*runtime::CurrentLoop(), [self]() -> Task<void> { co_await self->run(); });
        return Error();
    }
    Error Receive(quic::CryptoLevel level, std::span<const uint8_t> data) override {
        return conn_->impl().ProvideQuic(level, data);
    }
    std::string NegotiatedProtocol() const override { return conn_->State().NegotiatedProtocol; }
    Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                      size_t length) const override {
        if (!conn_->impl().handshakeDone) return errors::New("quic: handshake not complete");
        return conn_->impl().Export(label, context, length);
    }
    void Abort() override { conn_->impl().AbortQuic(net::ErrClosed); }

    const TLSConnPtr& conn() const { return conn_; }

  private:
    Task<void> run() {
        Error err = co_await conn_->Handshake();
        Conn::Impl& s = conn_->impl();
        // A server that fails the hello before its first word (JLS's check among such failures)
        // leaves the client to whoever the listener hands it to.
        const bool refused = err && !s.isClient && !s.quicWrote;
        if (s.quic) s.quic->HandshakeDone(err, err ? (s.quicAlert ? s.quicAlert : uint8_t{alertInternalError}) : 0, refused);
    }

    TLSConnPtr conn_;
};

}  // namespace

quic::TlsBackendFactory QuicClientBackend(std::function<Result<Config>()> perConnection) {
    return [perConnection = std::move(perConnection)](const net::AddrPtr&) -> Result<quic::TlsBackendPtr> {
        Result<Config> cfg = perConnection();
        if (!cfg) return cfg.Err();
        cfg->MinVersion = VersionTLS13;
        cfg->MaxVersion = VersionTLS13;
        cfg->EncryptedClientHelloConfigList.clear();
        return quic::TlsBackendPtr(std::make_shared<quicBackend>(Client(nullptr, std::move(*cfg))));
    };
}

quic::TlsBackendFactory QuicServerBackend(std::function<Result<std::shared_ptr<const ServerConfig>>()> perConnection) {
    return [perConnection = std::move(perConnection)](const net::AddrPtr&) -> Result<quic::TlsBackendPtr> {
        Result<std::shared_ptr<const ServerConfig>> cfg = perConnection();
        if (!cfg) return cfg.Err();
        return quic::TlsBackendPtr(std::make_shared<quicBackend>(Server(nullptr, std::move(*cfg))));
    };
}

ConnectionState QuicConnectionState(const quic::Connection& conn) {
    auto* b = dynamic_cast<const quicBackend*>(conn.TlsBackendOf().get());
    return b ? b->conn()->State() : ConnectionState{};
}

}  // namespace core::tls
