#include <chrono>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"

namespace core::adapter::outbound {

namespace {

namespace asio = boost::asio;
using net::AddrPtr;
using net::Deadline;
using net::IoResult;

constexpr size_t kMaxDnsPacket = 2048;

const netip::Addr& dnsHijackIP() {
    static const netip::Addr ip = netip::Addr::From4({127, 0, 0, 2});
    return ip;
}

struct dnsAnswer {
    buf::Buffer data;  // pooled; released by whoever holds the answer last
    AddrPtr from;
};
using dnsAnswerPtr = std::shared_ptr<dnsAnswer>;

// The queue of answers and the connection's own context. Answer tasks hold it, not the connection,
// so that a connection dropped without Close still ends them.
struct dnsState {
    dnsState() : answers(runtime::GetExecutor(), 1) {
        std::tie(ctx, cancel) = runtime::WithCancel(runtime::Context::Background());
    }
    // Queued answers go back to the pool with the channel's contents.
    void Close() {
        cancel();
        answers.close();
    }
    runtime::ContextPtr ctx;
    runtime::CancelFunc cancel;
    runtime::Chan<dnsAnswerPtr> answers;
};

// Each query written is answered on a task of its own by the core's DNS service; answers wait in a
// queue of one until read.
class dnsPacketConn final : public net::EnhancePacketConn {
  public:
    ~dnsPacketConn() override { s_->Close(); }

    Task<IoResult> WriteTo(std::span<const uint8_t> p, const AddrPtr& addr) override {
        if (s_->ctx->Done()) co_return IoResult{0, net::ErrClosed};
        // Too large to be a query this side answers: swallowed.
        if (p.size() > kMaxDnsPacket) co_return IoResult{p.size(), Error()};
        auto answer = std::make_shared<dnsAnswer>();
        answer->data = buf::Buffer::NewSize(kMaxDnsPacket);
        (void)answer->data.Write(p);
        answer->from = addr;
        runtime::Spawn(Answer(s_, std::move(answer)));
        co_return IoResult{p.size(), Error()};
    }

    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        auto [ec, answer] = co_await s_->answers.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !answer) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        std::span<uint8_t> bytes = answer->data.Bytes();
        const size_t n = std::min(p.size(), bytes.size());
        if (n > 0) std::memcpy(p.data(), bytes.data(), n);
        answer->data.Release();
        co_return net::ReadFromResult{n, answer->from, Error()};
    }

    Task<net::WaitReadFromResult> WaitReadFrom() override {
        auto [ec, answer] = co_await s_->answers.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !answer) co_return net::WaitReadFromResult{buf::Buffer(), nullptr, net::ErrClosed};
        co_return net::WaitReadFromResult{std::move(answer->data), answer->from, Error()};
    }

    Error Close() override {
        s_->Close();
        return {};
    }
    AddrPtr LocalAddr() const override {
        return net::UDPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 53));
    }
    Error SetDeadline(Deadline) override { return {}; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }

  private:
    static Task<void> Answer(std::shared_ptr<dnsState> s, dnsAnswerPtr answer) {
        auto [ctx, cancel] = runtime::WithTimeout(s->ctx, std::chrono::seconds(5));
        buf::Buffer& data = answer->data;
        std::span<uint8_t> room(data.Bytes().data(), data.Cap());
        Result<resolver::PacketReply> reply =
            co_await resolver::relayDnsPacket(ctx, data.Bytes(), room, static_cast<int>(kMaxDnsPacket));
        if (reply) {
            std::span<const uint8_t> bytes = reply->Bytes;
            const size_t n = std::min(bytes.size(), data.Cap());
            if (n > 0 && bytes.data() != room.data()) std::memmove(room.data(), bytes.data(), n);
            data.Resize(0, n);
            auto [ec] = co_await s->answers.async_send(boost::system::error_code(), answer,
                                                       asio::as_tuple(asio::use_awaitable));
            (void)ec;  // closed first: the answer is dropped with this task's reference
        }
        cancel();
    }

    std::shared_ptr<dnsState> s_ = std::make_shared<dnsState>();
};

// Serves the other end of a stream until it ends; the caller's context does not end it.
Task<void> serveDnsStream(net::ConnPtr conn) {
    (void)co_await resolver::RelayDnsConn(runtime::Context::Background(), std::move(conn),
                                          std::chrono::nanoseconds(0));
}

}  // namespace

Task<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, MetadataPtr) {
    auto [served, given] = deadline::Pipe();
    runtime::Spawn(serveDnsStream(std::move(served)));
    co_return NewConn(std::move(given), *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddress());
    (void)co_await ResolveUDP(std::move(ctx), metadata);
    co_return NewPacketConn(std::make_shared<dnsPacketConn>(), shared_from_this());
}

Task<Error> Dns::ResolveUDP(ContextPtr, MetadataPtr metadata) {
    if (!metadata->DstIP.IsValid()) {
        metadata->Update([](constant::MetadataFields& f) { f.DstIP = dnsHijackIP(); });
    }
    co_return Error();
}

std::shared_ptr<Dns> NewDnsWithOption(DnsOption option) {
    BaseSettings s = basicSettings(option.Name, AdapterType::Dns, option);
    return std::make_shared<Dns>(NewBase(std::move(s)));
}

}  // namespace core::adapter::outbound
