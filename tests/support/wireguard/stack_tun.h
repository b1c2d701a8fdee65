#pragma once

// A device's inner side that is a whole userspace stack serving a handler: the far end of a tunnel
// in tests, answering what the device decrypts. Header only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/wireguard/device.h"
#include "platform/netstack/netstack.h"

namespace tests::support {

class HandlerStackTun final : public core::wireguard::Tun {
  public:
    HandlerStackTun(std::shared_ptr<platform::netstack::Handler> handler, int mtu)
        : out_(core::runtime::GetExecutor(), 1024) {
        platform::netstack::Options o;
        o.mtu = mtu;
        o.output = [this](std::span<const uint8_t> p) {
            out_.try_send(boost::system::error_code(), std::vector<uint8_t>(p.begin(), p.end()));
        };
        stack_ = *platform::netstack::NewStack(o, std::move(handler));
    }
    core::runtime::Task<core::Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                                   size_t offset) override {
        auto [ec, p] = co_await out_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return core::net::ErrClosed;
        std::memcpy(bufs[0].data() + offset, p.data(), p.size());
        sizes[0] = p.size();
        co_return size_t(1);
    }
    core::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
        for (auto b : bufs) stack_->Input(b.subspan(offset));
        stack_->Flush();
        return bufs.size();
    }
    core::Error Close() override {
        out_.close();
        stack_->Close();
        return core::Error();
    }

  private:
    core::runtime::Chan<std::vector<uint8_t>> out_;
    platform::netstack::StackPtr stack_;
};

// A far end's inner handler that echoes every stream back; datagram flows are closed unless a
// subclass serves them.
class StreamEchoHandler : public platform::netstack::Handler {
  public:
    void NewConnection(core::net::ConnPtr conn, core::netip::AddrPort, core::netip::AddrPort) override {
        core::runtime::Spawn([](core::net::ConnPtr c) -> core::runtime::Task<void> {
            std::vector<uint8_t> buf(4096);
            for (;;) {
                core::net::IoResult r = co_await c->Read(buf);
                if (r.n) co_await c->Write({buf.data(), r.n});
                if (r.err) break;
            }
            c->Close();
        }(conn));
    }
    void NewPacketConnection(core::net::PacketConnPtr flow, core::netip::AddrPort, core::netip::AddrPort) override {
        flow->Close();
    }
};

}  // namespace tests::support
