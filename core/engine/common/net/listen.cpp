#include "core/engine/common/net/listen.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/net/socket.h"

namespace core::net {

namespace {

using boost::system::error_code;

class TCPListener final : public Listener {
  public:
    explicit TCPListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
        error_code ec;
        addr_ = TCPAddr(FromEndpoint(acceptor_.local_endpoint(ec)));
    }
    ~TCPListener() override { (void)Close(); }

    Task<Result<ConnPtr>> Accept() override {
        auto token = asio::as_tuple(asio::use_awaitable);
        bool closed = false;
        auto start = [this, &closed](auto handler) {
            std::lock_guard lock(mu_);
            closed = closed_;
            if (closed) {
                auto ex = asio::get_associated_executor(handler, acceptor_.get_executor());
                asio::post(ex, [h = std::move(handler), ex = acceptor_.get_executor()]() mutable {
                    std::move(h)(error_code(), asio::ip::tcp::socket(ex));
                });
                return;
            }
            acceptor_.async_accept(runtime::IoContext(), std::move(handler));
        };
        auto [ec, socket] =
            co_await asio::async_initiate<decltype(token), void(error_code, asio::ip::tcp::socket)>(start,
                                                                                                    token);
        {
            std::lock_guard lock(mu_);
            if (closed || closed_) co_return NewOpError("accept", "tcp", nullptr, addr_, ErrClosed);
        }
        if (ec) co_return NewOpError("accept", "tcp", nullptr, addr_, errors::FromErrno(ec.value()));
        co_return NewTCPConn(std::move(socket));
    }

    Error Close() override {
        std::lock_guard lock(mu_);
        if (closed_) return NewOpError("close", "tcp", nullptr, addr_, ErrClosed);
        closed_ = true;
        error_code ignored;
        acceptor_.close(ignored);
        return {};
    }

    AddrPtr Addr() const override { return addr_; }

  private:
    std::mutex mu_;  // guards acceptor_ and closed_
    asio::ip::tcp::acceptor acceptor_;
    bool closed_ = false;
    AddrPtr addr_;
};

}  // namespace

Result<ListenerPtr> ListenTCP(const netip::AddrPort& ap) {
    asio::ip::tcp::endpoint ep(ToAsio(ap.Address()), ap.Port());
    asio::ip::tcp::acceptor acceptor(runtime::IoContext());
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return NewOpError("listen", "tcp", nullptr, TCPAddr(ap), errors::FromErrno(ec.value()));
    return ListenerPtr(std::make_shared<TCPListener>(std::move(acceptor)));
}

Result<PacketConnPtr> ListenUDP(const netip::AddrPort& ap) {
    asio::ip::udp::endpoint ep(ToAsio(ap.Address()), ap.Port());
    asio::ip::udp::socket socket(runtime::IoContext());
    error_code ec;
    socket.open(ep.protocol(), ec);
    if (!ec) socket.bind(ep, ec);
    if (ec) return NewOpError("listen", "udp", nullptr, UDPAddr(ap), errors::FromErrno(ec.value()));
    return NewUDPConn(std::move(socket));
}

Task<Result<ConnPtr>> DialTCP(runtime::ContextPtr ctx, netip::AddrPort ap) {
    if (Error err = ctx->Err()) co_return NewOpError("dial", "tcp", nullptr, TCPAddr(ap), err);
    auto socket = std::make_shared<asio::ip::tcp::socket>(runtime::IoContext());
    auto mu = std::make_shared<std::mutex>();  // guards *socket between the connect and a cancel
    asio::ip::tcp::endpoint ep(ToAsio(ap.Address()), ap.Port());
    auto token = asio::as_tuple(asio::use_awaitable);
    auto reg = ctx->OnCancel([socket, mu] {
        std::lock_guard lock(*mu);
        error_code ignored;
        socket->close(ignored);
    });
    auto start = [&](auto handler) {
        std::lock_guard lock(*mu);
        socket->async_connect(ep, std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(start, token);
    reg.Stop();
    std::lock_guard lock(*mu);
    if (Error err = ctx->Err()) co_return NewOpError("dial", "tcp", nullptr, TCPAddr(ap), err);
    if (ec) co_return NewOpError("dial", "tcp", nullptr, TCPAddr(ap), errors::FromErrno(ec.value()));
    co_return NewTCPConn(std::move(*socket));
}

}  // namespace core::net
