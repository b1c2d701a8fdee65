// The server entry: every accepted connection mirrored to the real site, the hidden connection
// handed out once the client's first hidden record came.

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace core::tlsmirror {

namespace {

using weakConn = std::weak_ptr<hiddenConn>;

Task<Result<bool>> serverInbound(weakConn weak, std::shared_ptr<runtime::Event> handed, record& rec) {
    auto c = weak.lock();
    if (!c) co_return false;
    Result<bool> r = co_await c->handleInboundRecord(rec);
    if (r && *r) handed->Fire();
    co_return r;
}

Task<Result<bool>> outboundTx(weakConn weak, record& rec) {
    auto c = weak.lock();
    if (!c) co_return false;
    co_return co_await c->handleOutboundRecordTx(rec);
}

struct registration {
    std::atomic<bool> done{false};
};

Task<Result<bool>> enrolServer(weakConn weak, std::shared_ptr<registration> reg, record& rec) {
    if (rec.recordType != kHandshake || reg->done) co_return false;
    auto c = weak.lock();
    if (!c) co_return false;
    Result<mirrorConn::randoms> r = c->mirror()->handshakeRandom();
    if (!r) co_return false;
    auto remove = enrollmentProcessorFor(c->primaryKey())->add(c, r->client, r->server);
    if (!remove) co_return false;
    c->setEnrollmentRemove(std::move(*remove));
    reg->done = true;
    co_return false;
}

}  // namespace

Task<Result<net::ConnPtr>> ServeConnReady(runtime::ContextPtr ctx, net::ConnPtr client, net::ConnPtr dest,
                                          Config config) {
    Result<Bytes> key = DecodePrimaryKey(config.PrimaryKey);
    if (!key) {
        (void)client->Close();
        (void)dest->Close();
        co_return key.Err();
    }
    auto mirror = std::make_shared<mirrorConn>(ctx, client, dest, config);
    const bool enrol = config.ConnectionEnrolment.has_value();
    Result<std::shared_ptr<hiddenConn>> made =
        newHiddenConn(ctx, mirror, std::move(*key), true, std::move(config));
    if (!made) {
        mirror->Close();
        (void)client->Close();
        (void)dest->Close();
        co_return made.Err();
    }
    std::shared_ptr<hiddenConn> conn = *made;
    weakConn weak = conn;
    auto handed = std::make_shared<runtime::Event>();
    mirror->onC2SMessage = [weak, handed](record& rec) { return serverInbound(weak, handed, rec); };
    if (enrol) {
        auto reg = std::make_shared<registration>();
        mirror->onS2CMessage = [weak, reg](record& rec) { return enrolServer(weak, reg, rec); };
    }
    mirror->onClose = [weak] {
        if (auto c = weak.lock()) c->removeEnrollment();
    };
    mirror->onS2CMessageTx = [weak](record& rec) { return outboundTx(weak, rec); };
    mirror->onBroken = [weak](Error err) {
        if (auto c = weak.lock()) c->fail(std::move(err));
    };
    mirror->start();
    const std::vector<runtime::ContextPtr> ends{ctx, mirror->ctx()};
    const int which = co_await waitEvent(*handed, ends);
    if (which == 0) {
        (void)conn->Close();
        co_return ctx->Err();
    }
    if (which == 1) {
        Error err = mirror->ctx()->Err();
        (void)conn->Close();
        co_return err;
    }
    co_return net::ConnPtr(std::move(conn));
}

}  // namespace core::tlsmirror
