#include <array>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>

#include "core/engine/common/net/batch.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"

namespace core::tunnel {

namespace {

namespace asio = boost::asio;

constexpr size_t kSenderQueue = 128;
constexpr size_t kWriteBatch = 32;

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
    bool Closed() const { return closed_.load(); }
    // Set before the sender is published, then only read.
    FlowSharePtr share;
    // Set by a listener that gave up waiting for room; cleared once half the queue is free.
    std::atomic<bool> stalled{false};

    // Each wake-up sends what has queued meanwhile, up to a batch, in one write where the
    // connection takes batches.
    Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
        bool ended = false;
        while (!ended && !closed_.load()) {
            auto [ec, packet] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec || !packet) break;
            size_t n = 0;
            held_[n++] = std::move(packet);
            while (n < kWriteBatch) {
                constant::PacketAdapterPtr next;
                bool got = queue_.try_receive([&](boost::system::error_code e, constant::PacketAdapterPtr p) {
                    if (!e) next = std::move(p);
                });
                if (!got) break;
                if (!next) {
                    ended = true;
                    break;
                }
                held_[n++] = std::move(next);
            }
            if (queued_.fetch_sub(int64_t(n), std::memory_order_relaxed) <= int64_t(kSenderQueue / 2 + n))
                stalled.store(false, std::memory_order_relaxed);
            co_await sendHeld(n, conn, proxy);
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
    // The held datagrams in order: those to mapped addresses in batches, the others one by one
    // after what came before them. None is held once they are sent.
    Task<void> sendHeld(size_t n, constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) {
        size_t batched = 0;
        for (size_t i = 0; i < n; ++i) {
            const constant::PacketAdapterPtr& packet = held_[i];
            // Replies follow the path of the client's newest datagram.
            if (proxy) proxy->UpdateWriteBack(packet);
            net::AddrPtr target = mappedTarget(*packet->Metadata());
            std::optional<netip::AddrPort> to = target ? target->AddrPort() : std::nullopt;
            if (to && to->Address().IsValid()) {
                std::span<const uint8_t> data = packet->Data();
                // The write only reads the payload.
                out_[batched++] = net::Datagram{{const_cast<uint8_t*>(data.data()), data.size()}, 0, *to, 0};
                continue;
            }
            co_await sendBatch(batched, conn);
            batched = 0;
            co_await processPacket(packet, conn, std::move(target));
        }
        co_await sendBatch(batched, conn);
        for (size_t i = 0; i < n; ++i) {
            held_[i]->Drop();
            held_[i].reset();
        }
    }

    Task<void> sendBatch(size_t n, const constant::PacketConnPtr& conn) {
        bool sent = false;
        for (size_t done = 0; done < n;) {
            net::IoResult w = co_await net::WriteToBatch(*conn, std::span(out_).subspan(done, n - done));
            sent = sent || w.n > 0;
            done += w.n;
            if (w.err && done < n) {
                // That datagram is lost alone; the rest go on.
                logUnsentUDP("outgoing", out_[done].buffer.size(), net::UDPAddr(out_[done].addr), w.err);
                ++done;
            }
        }
        if (sent) (void)conn->SetReadDeadline(runtime::Clock::now() + udpTimeout());
    }

    // The address a datagram goes to when its destination is mapped; null otherwise.
    net::AddrPtr mappedTarget(const constant::Metadata& metadata) {
        // A flow's datagrams mostly go to one destination, whose mapping, once made, stays.
        if (last_.target && metadata.DstPort == last_.port && metadata.Host == last_.host &&
            (!last_.host.empty() || metadata.DstIP == last_.ip)) {
            return last_.target;
        }
        std::shared_lock lock(mu_);
        auto it = originToTarget_.find(mappingKey(metadata));
        if (it == originToTarget_.end()) return nullptr;
        last_ = {metadata.Host, metadata.DstIP, metadata.DstPort,
                 net::UDPAddr(netip::AddrPort(it->second, metadata.DstPort))};
        return last_.target;
    }

    Task<void> processPacket(const constant::PacketAdapterPtr& packet, const constant::PacketConnPtr& conn,
                             net::AddrPtr target) {
        constant::MetadataPtr metadata = packet->Metadata();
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
    lastTarget last_;  // Process's own: the last destination found in the table
    std::array<constant::PacketAdapterPtr, kWriteBatch> held_;  // Process's own: the batch being sent
    std::array<net::Datagram, kWriteBatch> out_;
    std::shared_mutex mu_;  // guards the two tables
    std::unordered_map<std::string, netip::Addr> originToTarget_;
    std::unordered_map<netip::Addr, netip::Addr, addrHash> targetToOrigin_;
};

}  // namespace

// Not one block with its count: the listeners' loops remember flows by weak references, which
// then keep only the count of a flow that ended.
constant::PacketSenderPtr newPacketSender() { return std::shared_ptr<packetSender>(new packetSender()); }

bool senderFull(const constant::PacketSender& sender) {
    auto* s = dynamic_cast<const packetSender*>(&sender);
    return s && s->Full();
}

bool senderClosed(const constant::PacketSender& sender) {
    auto* s = dynamic_cast<const packetSender*>(&sender);
    return s && s->Closed();
}

FlowSharePtr senderShare(const constant::PacketSender& sender) {
    auto* s = dynamic_cast<const packetSender*>(&sender);
    return s ? s->share : nullptr;
}

void setSenderShare(constant::PacketSender& sender, FlowSharePtr share) {
    if (auto* s = dynamic_cast<packetSender*>(&sender)) s->share = std::move(share);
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
