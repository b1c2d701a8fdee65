// TCP connections as classic HTTP/3 CONNECT streams on one shared QUIC connection.

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/masque/masque.h"

namespace core::masque {

namespace {

// The request stream as a connection; closing it leaves the shared connection open.
class l4StreamConn final : public net::Conn {
  public:
    l4StreamConn(http3::RequestStreamPtr s, std::shared_ptr<http3::ClientConn> conn)
        : s_(std::move(s)), conn_(std::move(conn)) {}
    ~l4StreamConn() override { (void)Close(); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return s_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return s_->Write(p); }
    Error CloseWrite() override { return s_->CloseWrite(); }
    Error Close() override {
        // The request body ends cleanly before the stream is let go.
        (void)s_->CloseWrite();
        return s_->Close();
    }
    net::AddrPtr LocalAddr() const override { return conn_->Connection()->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->Connection()->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return s_->Home(); }

  private:
    http3::RequestStreamPtr s_;
    std::shared_ptr<http3::ClientConn> conn_;
};

}  // namespace

std::shared_ptr<L4Client> NewL4Client(DialFunc dial, ContextPtr runCtx) {
    std::shared_ptr<L4Client> c(new L4Client());
    c->dialFn_ = std::move(dial);
    c->runCtx_ = runCtx ? std::move(runCtx) : runtime::Context::Background();
    return c;
}

Task<Result<std::shared_ptr<http3::ClientConn>>> L4Client::dialConn(ContextPtr ctx) {
    for (;;) {
        std::optional<runtime::Signal> wait;
        {
            std::lock_guard lock(mu_);
            if (clientConn_) co_return clientConn_;
            if (Error err = runCtx_->Err()) co_return err;
            if (dialing_) {
                wait = *dialing_;
            } else {
                dialing_.emplace();
            }
        }
        if (wait) {
            // Another task dials; wait for it no longer than the caller's context lives.
            if (Error err = co_await wait->Wait(ctx)) co_return err;
            continue;
        }
        // The dial ends with the caller's context or with the adapter's.
        auto [dialCtx, cancel] = runtime::WithCancel(ctx ? ctx : runtime::Context::Background());
        runtime::CancelRegistration reg = runCtx_->OnCancel([cancel = cancel] { cancel(); });
        Result<quic::ConnectionPtr> q = co_await dialFn_(dialCtx);
        reg.Stop();
        cancel();
        std::shared_ptr<http3::ClientConn> made;
        Error err = q ? Error() : q.Err();
        if (q) {
            Result<std::shared_ptr<http3::ClientConn>> h = co_await http3::NewClientConn(*q);
            if (h) {
                made = *h;
            } else {
                err = h.Err();
                (void)(*q)->CloseWithError(0, "client closed");
            }
        }
        runtime::Signal done;
        {
            std::lock_guard lock(mu_);
            done = *dialing_;
            dialing_.reset();
            if (made) clientConn_ = made;
        }
        done.Fire();
        if (err) co_return err;
        co_return made;
    }
}

Error L4Client::closeConn(const std::shared_ptr<http3::ClientConn>& conn) {
    std::shared_ptr<http3::ClientConn> drop;
    {
        std::lock_guard lock(mu_);
        if (!conn || conn == clientConn_) {
            drop = std::move(clientConn_);
            clientConn_.reset();
        }
        if (conn && !drop) drop = conn;
    }
    if (!drop) return {};
    drop->Close();
    return drop->Connection()->CloseWithError(0, "client closed");
}

Task<Result<net::ConnPtr>> L4Client::DialContext(ContextPtr ctx, std::string, std::string address) {
    Result<std::shared_ptr<http3::ClientConn>> conn = co_await dialConn(ctx);
    if (!conn) co_return conn.Err();
    http3::Request req;
    req.Method = "CONNECT";
    req.Authority = address;
    req.Path.clear();
    Result<http3::RequestStreamPtr> s = co_await (*conn)->OpenRequest(ctx, std::move(req), true);
    if (!s) {
        (void)closeConn(*conn);
        co_return s.Err();
    }
    Result<http3::Response> resp = co_await (*s)->WaitResponse(ctx);
    if (!resp) co_return resp.Err();
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
        (void)(*s)->Close();
        co_return gofmt::Errorf("CONNECT rejected with status %d", resp->StatusCode);
    }
    co_return net::ConnPtr(std::make_shared<l4StreamConn>(std::move(*s), std::move(*conn)));
}

Error L4Client::Close() { return closeConn(nullptr); }

}  // namespace core::masque
