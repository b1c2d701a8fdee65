#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>

#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"

namespace core::tunnel {

namespace {

namespace asio = boost::asio;

constexpr size_t kSenderQueue = 128;

std::string mappingKey(const constant::Metadata& m) {
    if (!m.Host.empty()) return m.Host;
    if (m.DstIP.IsValid()) return m.DstIP.String();
    return "<nil>";
}

struct addrHash {
    size_t operator()(const netip::Addr& a) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(a.Data()), a.Size()));
    }
};

// The client's datagrams of one flow: queued while the outbound is dialled, then sent in order.
class packetSender final : public constant::PacketSender {
  public:
    packetSender() : queue_(runtime::GetExecutor(), kSenderQueue) {
        auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
        ctx_ = std::move(ctx);
        cancel_ = std::move(cancel);
    }
    ~packetSender() override { cancel_(); }

    void Send(constant::PacketAdapterPtr packet) override {
        queued_.fetch_add(1, std::memory_order_relaxed);
        if (closed_.load() || !queue_.try_send(boost::system::error_code(), packet)) {
            queued_.fetch_sub(1, std::memory_order_relaxed);
            packet->Drop();
        }
    }

    bool Full() const { return queued_.load(std::memory_order_relaxed) >= int64_t(kSenderQueue); }
    // Set by a listener that gave up waiting for room; cleared once half the queue is free.
    std::atomic<bool> stalled{false};

    Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
        while (!closed_.load()) {
            auto [ec, packet] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec || !packet) break;
            if (queued_.fetch_sub(1, std::memory_order_relaxed) <= int64_t(kSenderQueue / 2))
                stalled.store(false, std::memory_order_relaxed);
            // Replies follow the path of the client's newest datagram.
            if (proxy) proxy->UpdateWriteBack(packet);
            co_await processPacket(packet, conn);
            packet->Drop();
        }
    }

    void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
        std::unique_lock lock(mu_);
        originToTarget_.try_emplace(mappingKey(origin), target.DstIP);
        targetToOrigin_.try_emplace(target.DstIP, origin.DstIP);
    }

    netip::Addr RestoreReadFrom(const netip::Addr& addr) override {
        std::shared_lock lock(mu_);
        auto it = targetToOrigin_.find(addr);
        return it == targetToOrigin_.end() ? addr : it->second;
    }

    void Close() override {
        closed_.store(true);
        cancel_();
        for (;;) {
            constant::PacketAdapterPtr left;
            bool got = queue_.try_receive(
                [&](boost::system::error_code, constant::PacketAdapterPtr p) { left = std::move(p); });
            if (!got) break;
            queued_.fetch_sub(1, std::memory_order_relaxed);
            if (left) left->Drop();
        }
        queue_.close();
    }

    Task<Error> DoSniff(constant::MetadataPtr) override { co_return Error(); }

  private:
    Task<void> processPacket(const constant::PacketAdapterPtr& packet, const constant::PacketConnPtr& conn) {
        constant::MetadataPtr metadata = packet->Metadata();
        net::AddrPtr target;
        // A flow's datagrams mostly go to one destination, whose mapping, once made, stays.
        if (last_.target && metadata->DstPort == last_.port && metadata->Host == last_.host &&
            (!last_.host.empty() || metadata->DstIP == last_.ip)) {
            target = last_.target;
        } else {
            std::shared_lock lock(mu_);
            auto it = originToTarget_.find(mappingKey(*metadata));
            if (it != originToTarget_.end()) {
                target = net::UDPAddr(netip::AddrPort(it->second, metadata->DstPort));
                last_ = {metadata->Host, metadata->DstIP, metadata->DstPort, target};
            }
        }
        if (!target) {
            auto copy = metadata->Clone();
            (void)preHandleMetadata(*copy);
            constant::MetadataPtr pure = copy->Pure();
            if (!pure->Host.empty()) {
                if (Error err = co_await conn->ResolveUDP(ctx_, pure)) {
                    log::Warnln("[UDP] Resolve Ip error: %s", err.Message());
                    co_return;
                }
            }
            if (!pure->DstIP.IsValid()) {
                log::Warnln("[UDP] Destination ip not valid: %s", metadataLiteral(*pure));
                co_return;
            }
            AddMapping(*metadata, *pure);
            target = pure->UDPAddr();
        }
        (void)co_await handleUDPToRemote(packet, conn, target);
    }

    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> queued_{0};  // datagrams in queue_, for a look from the listeners' loops
    runtime::Chan<constant::PacketAdapterPtr> queue_;
    struct lastTarget {
        std::string host;
        netip::Addr ip;
        uint16_t port = 0;
        net::AddrPtr target;
    };
    lastTarget last_;       // Process's own: the last destination found in the table
    std::shared_mutex mu_;  // guards the two tables
    std::unordered_map<std::string, netip::Addr> originToTarget_;
    std::unordered_map<netip::Addr, netip::Addr, addrHash> targetToOrigin_;
};

}  // namespace

constant::PacketSenderPtr newPacketSender() { return std::make_shared<packetSender>(); }

bool senderFull(const constant::PacketSender& sender) {
    auto* s = dynamic_cast<const packetSender*>(&sender);
    return s && s->Full();
}

Task<bool> awaitSenderRoom(constant::PacketSenderPtr sender, runtime::Clock::duration most) {
    auto* s = dynamic_cast<packetSender*>(sender.get());
    if (!s || !s->Full()) co_return true;
    if (s->stalled.load(std::memory_order_relaxed)) co_return false;
    // The flow's writer takes a datagram every few microseconds while it keeps up; a short poll
    // needs no wake-up from its loop.
    const auto until = runtime::Clock::now() + most;
    while (s->Full()) {
        if (runtime::Clock::now() >= until) {
            s->stalled.store(true, std::memory_order_relaxed);
            co_return false;
        }
        co_await runtime::Sleep(std::chrono::microseconds(50));
    }
    co_return true;
}

}  // namespace core::tunnel
