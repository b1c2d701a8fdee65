/*
 * Puts off the TCP connect until there is payload to send with it. The first Write hands its bytes
 * to the dial, stores the new connection in conn_ and fires dialed_, which releases a Read that
 * was waiting; from then on calls are forwarded to conn_. The mutex covers conn_ and closed_ only
 * for short copies and is not held across an await.
 */
#include "core/engine/component/dialer/tfo.h"

#include <chrono>
#include <tuple>

#include "core/engine/common/runtime/await.h"

namespace core::dialer {

namespace {
constexpr auto kTFOTimeout = std::chrono::seconds(5);
}

tfoConn::tfoConn(net::Dialer settings, std::string network, std::string address)
    : settings_(std::move(settings)), network_(std::move(network)), address_(std::move(address)) {
    // The clock starts here, so time spent before the first Write counts against the dial too.
    std::tie(ctx_, cancel_) = runtime::WithTimeout(runtime::Context::Background(), kTFOTimeout);
}

tfoConn::~tfoConn() { (void)Close(); }

bool tfoConn::connected() const {
    std::lock_guard lock(mu_);
    return conn_ != nullptr;
}

net::ConnPtr tfoConn::current() const {
    std::lock_guard lock(mu_);
    return conn_;
}

Task<net::IoResult> tfoConn::Read(std::span<uint8_t> p) {
    net::ConnPtr c;
    {
        std::lock_guard lock(mu_);
        if (closed_) co_return net::IoResult{0, errors::ErrClosedPipe};
        c = conn_;
    }
    if (!c) {
        Error waited = co_await dialed_.Wait(ctx_);
        if (waited) co_return net::IoResult{0, errors::ErrUnexpectedEOF};
        std::lock_guard lock(mu_);
        // Close may have run between the wake-up and this lock, so closed_ is tested again.
        if (closed_) co_return net::IoResult{0, errors::ErrClosedPipe};
        c = conn_;
    }
    net::IoResult r = co_await c->Read(p);
    co_return r;
}

Task<net::IoResult> tfoConn::Write(std::span<const uint8_t> p) {
    net::ConnPtr c;
    {
        std::lock_guard lock(mu_);
        if (closed_) co_return net::IoResult{0, errors::ErrClosedPipe};
        c = conn_;
    }
    if (c) {
        net::IoResult r = co_await c->Write(p);
        co_return r;
    }
    // The dial gets its own copy of the bytes, and success reports them as written in full.
    Result<net::ConnPtr> dialed =
        co_await settings_.DialTFO(ctx_, network_, address_, std::vector<uint8_t>(p.begin(), p.end()));
    if (!dialed) co_return net::IoResult{0, dialed.Err()};
    {
        std::lock_guard lock(mu_);
        // A Close during the dial found conn_ null, so the new connection has to be closed here or
        // it would stay open.
        if (closed_) {
            (void)(*dialed)->Close();
            co_return net::IoResult{0, errors::ErrClosedPipe};
        }
        conn_ = *dialed;
    }
    // Fired only after conn_ is set: a woken Read uses conn_ without a null test.
    dialed_.Fire();
    co_return net::IoResult{p.size(), {}};
}

Error tfoConn::Close() {
    net::ConnPtr c;
    {
        std::lock_guard lock(mu_);
        // Setting closed_ and reading conn_ under one lock means that either Close sees the
        // connection or the dialing Write sees closed_.
        closed_ = true;
        c = conn_;
    }
    cancel_();
    return c ? c->Close() : Error();
}

net::AddrPtr tfoConn::LocalAddr() const {
    net::ConnPtr c = current();
    return c ? c->LocalAddr() : net::TCPAddr({});
}

net::AddrPtr tfoConn::RemoteAddr() const {
    net::ConnPtr c = current();
    return c ? c->RemoteAddr() : net::TCPAddr({});
}

Error tfoConn::SetDeadline(net::Deadline t) {
    if (Error err = SetReadDeadline(t)) return err;
    return SetWriteDeadline(t);
}

Error tfoConn::SetReadDeadline(net::Deadline t) {
    net::ConnPtr c = current();
    // Before the connect this succeeds without keeping the deadline for later.
    return c ? c->SetReadDeadline(t) : Error();
}

Error tfoConn::SetWriteDeadline(net::Deadline t) {
    net::ConnPtr c = current();
    return c ? c->SetWriteDeadline(t) : Error();
}

Error tfoConn::CloseWrite() {
    net::ConnPtr c = current();
    return c ? c->CloseWrite() : net::ErrUnsupported;
}

net::ConnPtr tfoConn::Upstream() const { return current(); }

bool tfoUnavailableOn(uint32_t major, uint32_t build) { return major < 10 || (major == 10 && build < 14393); }

net::ConnPtr dialTFO(net::Dialer settings, std::string network, std::string address) {
    return std::make_shared<tfoConn>(std::move(settings), std::move(network), std::move(address));
}

}  // namespace core::dialer
