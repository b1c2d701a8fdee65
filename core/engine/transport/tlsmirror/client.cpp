// The client: the carrier's TLS client run in-process over a pipe into the mirror, the hidden
// connection beside it, and the traffic generator that keeps the carrier busy with requests.

#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/tlsmirror/internal.h"
#include "core/engine/transport/tlsmirror/traffic.h"

namespace core::tlsmirror {

namespace {

const Error ErrCarrierHandshake = errors::Sentinel("tlsmirror: carrier handshake failed");

using weakConn = std::weak_ptr<hiddenConn>;

Task<Result<bool>> clientInbound(weakConn weak, record& rec) {
    auto c = weak.lock();
    if (!c) co_return false;
    co_return co_await c->handleInboundRecord(rec);
}

Task<Result<bool>> clientTx(weakConn weak, record& rec) {
    auto c = weak.lock();
    if (!c) co_return false;
    co_return co_await c->handleOutboundRecordTx(rec);
}

Task<void> generatorTask(runtime::ContextPtr ctx, net::ConnPtr tlsConn, std::optional<TrafficGenerator> gen,
                         std::string alpn, std::shared_ptr<runtime::Event> ready,
                         std::shared_ptr<runtime::Event> recall, std::shared_ptr<runtime::Event> exited) {
    co_await runTrafficGenerator(std::move(ctx), std::move(tlsConn), gen ? &*gen : nullptr, alpn, ready,
                                 recall);
    exited->Fire();
}

Task<void> cancelOnEvent(std::shared_ptr<runtime::Event> ev, runtime::CancelFunc cancel) {
    co_await ev->Wait();
    cancel();
}

Error checkLoopback(runtime::ContextPtr ctx, const Bytes& key) {
    Result<std::array<uint8_t, 16>> id = deriveSecondaryKey(key, kServerIdentifierLabel);
    if (!id) return id.Err();
    const std::any* mark = ctx->Value(&kLoopbackKey);
    if (!mark) return Error();
    const auto* marks = std::any_cast<loopbackMarks>(mark);
    if (!marks) return Error();
    auto it = marks->find(std::string(id->begin(), id->end()));
    if (it != marks->end() && it->second)
        return errors::New("tlsmirror: loopback protection refused dialing to self");
    return Error();
}

}  // namespace

Result<std::shared_ptr<hiddenConn>> newClientHidden(net::ConnPtr tlsSide, net::ConnPtr network,
                                                    const Config& config, Bytes primaryKey) {
    auto mirror = std::make_shared<mirrorConn>(runtime::Context::Background(), tlsSide, network, config);
    Result<std::shared_ptr<hiddenConn>> made =
        newHiddenConn(runtime::Context::Background(), mirror, std::move(primaryKey), false, config);
    if (!made) {
        mirror->Close();
        return made.Err();
    }
    weakConn weak = *made;
    mirror->onS2CMessage = [weak](record& rec) { return clientInbound(weak, rec); };
    mirror->onC2SMessageTx = [weak](record& rec) { return clientTx(weak, rec); };
    mirror->onBroken = [weak](Error err) {
        if (auto c = weak.lock()) c->fail(std::move(err));
    };
    mirror->start();
    return made;
}

Task<Result<net::ConnPtr>> Dial(runtime::ContextPtr ctx, net::ConnPtr conn, ClientConfig config) {
    Result<Bytes> key = DecodePrimaryKey(config.PrimaryKey);
    if (!key) co_return key.Err();
    if (config.ConnectionEnrolment) {
        if (Error err = checkLoopback(ctx, *key)) {
            (void)conn->Close();
            co_return err;
        }
    }
    const std::string serverName = config.ServerName.empty() ? config.ForwardAddressHint : config.ServerName;
    if (serverName.empty() && !config.SkipCertVerify)
        co_return errors::New("tlsmirror: server-name is required when certificate verification is enabled");

    auto pipe = deadline::Pipe();
    net::ConnPtr inner = pipe.first, outer = pipe.second;
    Result<std::shared_ptr<hiddenConn>> made = newClientHidden(inner, conn, config, *key);
    if (!made) co_return made.Err();
    std::shared_ptr<hiddenConn> hidden = *made;

    auto std = std::make_shared<stdtls::Config>();
    std->ServerName = serverName;
    std->InsecureSkipVerify = config.SkipCertVerify;
    std->NextProtos = config.ALPN;
    Result<std::shared_ptr<stdtls::Config>> full =
        ca::GetTLSConfig(ca::Option{.TLSConfig = std,
                                    .Fingerprint = config.Fingerprint,
                                    .NameCertVerify = config.NameCertVerify,
                                    .ZeroTrust = false,
                                    .Certificate = config.Certificate,
                                    .PrivateKey = config.PrivateKey});
    if (!full) {
        (void)hidden->Close();
        co_return full.Err();
    }
    // The carrier always runs on the own stack: its TLS 1.2 records use the sequence number as
    // explicit nonce, which the mirrors expect of the client's encrypted Finished.
    tls::Config u = tls::UConfig(**full);
    if (config.ECH) {
        if (Error err = co_await ech::ClientHandleImitating(config.ECH, ctx, u)) {
            (void)hidden->Close();
            co_return err;
        }
    }
    auto fingerprint = tls::GetFingerprint(config.ClientFingerprint);
    tls::TLSConnPtr tlsConn = fingerprint.second ? tls::UClient(outer, std::move(u), fingerprint.first)
                                                 : tls::Client(outer, std::move(u));
    if (Error err = co_await tlsConn->Handshake(ctx)) {
        (void)hidden->Close();
        co_return gofmt::Errorf("%w: %w", ErrCarrierHandshake, err);
    }
    const std::string alpn = tlsConn->State().NegotiatedProtocol;
    auto ready = std::make_shared<runtime::Event>(), recall = std::make_shared<runtime::Event>(),
         exited = std::make_shared<runtime::Event>();
    hidden->setRecallTrafficGenerator([recall] { recall->Fire(); });
    runtime::Spawn(
        generatorTask(hidden->ctx(), tlsConn, config.EmbeddedTrafficGenerator, alpn, ready, recall, exited));

    bool waitReady = false;
    if (config.EmbeddedTrafficGenerator)
        for (const auto& s : config.EmbeddedTrafficGenerator->Steps)
            waitReady = waitReady || s.ConnectionReady;
    if (waitReady) {
        // The exit counts as an outcome of its own.
        auto exitPair = runtime::WithCancel(runtime::Context::Background());
        runtime::ContextPtr exitCtx = exitPair.first;
        runtime::CancelFunc exitCancel = exitPair.second;
        runtime::Spawn(cancelOnEvent(exited, exitCancel));
        const std::vector<runtime::ContextPtr> ends{ctx, hidden->ctx(), exitCtx};
        const int which = co_await waitEvent(*ready, ends);
        exitCancel();
        if (which == 0) {
            (void)hidden->Close();
            co_return ctx->Err();
        }
        if (which == 1) co_return hidden->ctx()->Err();
        if (which == 2) {
            (void)hidden->Close();
            co_return errors::New("tlsmirror: carrier traffic generator exited before ready");
        }
    }
    if (config.ConnectionEnrolment) {
        const std::any* bypass = ctx->Value(&kEnrollmentBypassKey);
        const bool skip = bypass && std::any_cast<bool>(bypass) && *std::any_cast<bool>(bypass);
        if (!skip) {
            if (Error err = co_await verifyConnectionEnrollment(ctx, hidden, config)) {
                (void)hidden->Close();
                co_return err;
            }
        }
    }
    co_return net::ConnPtr(std::move(hidden));
}

}  // namespace core::tlsmirror
