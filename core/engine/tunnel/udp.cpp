#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>

#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/nat/nat.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::tunnel {

namespace {

namespace asio = boost::asio;

constexpr size_t kWorkerQueue = 64;
constexpr auto kUDPDialTimeout = std::chrono::seconds(5);
// How long a listener waits for room in a full flow before it drops that flow's datagrams (10 ms).
std::atomic<int64_t> roomWaitNanos{std::chrono::nanoseconds(std::chrono::milliseconds(10)).count()};

std::atomic<int64_t> udpTimeoutNanos{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

struct udpWorkers {
    std::vector<std::unique_ptr<runtime::Chan<constant::PacketAdapterPtr>>> queues;
    uint64_t seed = 0;
};

std::atomic<uint64_t> droppedUDP{0};  // datagrams refused by a full worker queue
std::atomic<uint64_t> unsentUDP{0};   // datagrams a connection could not send

udpWorkers* workers = nullptr;  // made once by initUDP, then only read
std::once_flag udpOnce;

// What each loop carries of the UDP path: its live flows, and whether a listener reads on it. A
// listener's new flow goes to the loop that carries least: by the key's hash, two of a few busy
// clients' flows, or a flow and a reader, shared one loop more often than not while others idled.
struct alignas(64) loopLoad {
    std::atomic<int> flows{0};
    std::atomic<bool> reads{false};
};
loopLoad* loads = nullptr;  // one per loop, made once by initUDP
std::atomic<size_t> nextQuiet{0};

// FNV-1a over the key, started from the process's seed.
uint64_t keyHash(std::string_view key, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (char c : key) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The loop of the key's worker, which also serves the key's flow when the worker made it.
size_t flowLoop(std::string_view key) {
    return (keyHash(key, workers->seed) % workers->queues.size()) % runtime::LoopCount();
}

// The loop that carries least, searched from a new place each time so that ties spread.
size_t quietLoop() {
    const size_t n = runtime::LoopCount();
    const size_t start = nextQuiet.fetch_add(1, std::memory_order_relaxed) % n;
    size_t best = start;
    int least = std::numeric_limits<int>::max();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = (start + i) % n;
        const int load = loads[at].flows.load(std::memory_order_relaxed) +
                         (loads[at].reads.load(std::memory_order_relaxed) ? 1 : 0);
        if (load < least) {
            best = at;
            least = load;
        }
    }
    return best;
}

// Marks the current loop as one a listener reads on.
void noteReader() {
    runtime::Loop* here = runtime::CurrentLoop();
    if (!here) return;
    std::atomic<bool>& reads = loads[runtime::LoopIndex(*here)].reads;
    if (!reads.load(std::memory_order_relaxed)) reads.store(true, std::memory_order_relaxed);
}

Task<void> processUDP(runtime::Chan<constant::PacketAdapterPtr>& queue) {
    for (;;) {
        auto [ec, packet] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        handleUDPConn(std::move(packet), nullptr, false);
    }
}

void initUDP() {
    auto* w = new udpWorkers();
    size_t n = udpWorkerCount(runtime::LoopCount());
    w->seed = (static_cast<uint64_t>(std::random_device()()) << 32) | std::random_device()();
    for (size_t i = 0; i < n; ++i) {
        runtime::Loop& loop = runtime::LoopAt(i % runtime::LoopCount());
        w->queues.push_back(std::make_unique<runtime::Chan<constant::PacketAdapterPtr>>(
            runtime::LoopExecutor(loop), kWorkerQueue));
    }
    workers = w;
    loads = new loopLoad[runtime::LoopCount()];
    for (size_t i = 0; i < n; ++i)
        runtime::SpawnOn(runtime::LoopAt(i % runtime::LoopCount()), processUDP(*w->queues[i]));
}

Task<void> handleUDPToLocal(constant::WriteBackProxyPtr writeBack, constant::PacketConnPtr pc,
                            constant::PacketSenderPtr sender, std::string key, netip::AddrPort fallback) {
    for (;;) {
        (void)pc->SetReadDeadline(runtime::Clock::now() + udpTimeout());
        constant::WaitReadResult r = co_await pc->WaitReadFrom();
        if (r.err) break;
        netip::AddrPort from = fallback;
        if (r.addr && r.addr->Network() == "udp") {
            if (std::optional<netip::AddrPort> ap = r.addr->AddrPort()) {
                from = *ap;
            } else {
                log::Warnln(
                    "[UDP] the server returned a null address, using %s instead; it may be wrongly "
                    "implemented",
                    fallback.String());
            }
        } else {
            log::Warnln(
                "[UDP] the server returned the address %s (%s), not a UDP address; using %s instead; it "
                "may be wrongly implemented",
                r.addr ? r.addr->String() : std::string("<nil>"),
                r.addr ? r.addr->Network() : std::string("none"), fallback.String());
        }
        netip::Addr ip = sender->RestoreReadFrom(from.Address().Unmap()).Unmap();
        net::AddrPtr source = net::UDPAddr(netip::AddrPort(ip, from.Port()));
        const size_t size = r.payload.size();
        net::IoResult w = co_await writeBack->WriteBack(r.payload, source);
        if (r.release) r.release();
        // A reply too large for the client's side is lost alone; any other failure ends the flow.
        if (w.err && net::IsDatagramTooLarge(w.err)) {
            logUnsentUDP("reply", size, source, w.err);
            continue;
        }
        if (w.err) break;
    }
    sender->Close();
    (void)pc->Close();
    NatTable().RangeForLocalConn(key, [&](std::string_view localKey, const net::PacketConnPtr& local) {
        log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, std::string(localKey));
        (void)local->Close();
        return true;
    });
    NatTable().Delete(key);
}

struct flowParts {
    constant::PacketConnPtr tracker;
    constant::WriteBackProxyPtr writeBack;
};

Task<Result<flowParts>> dialFlow(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender,
                                 std::string key) {
    constant::MetadataPtr metadata = first->Metadata()->Clone();
    if (Error err = co_await sender->DoSniff(metadata)) {
        log::Warnln("[UDP] DoSniff error: %s", err.Message());
        co_return err;
    }
    (void)preHandleMetadata(*metadata);
    Choice choice = co_await resolveMetadata(metadata);
    if (choice.err) {
        log::Warnln("[UDP] Parse metadata failed: %s", choice.err.Message());
        co_return choice.err;
    }
    constant::MetadataPtr dialMetadata = metadata->Pure();
    constant::ProxyPtr proxy = choice.proxy;
    constant::RulePtr rule = choice.rule;

    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kUDPDialTimeout);
    std::function<Task<Result<constant::PacketConnPtr>>(runtime::ContextPtr)> attempt =
        [proxy, dialMetadata](runtime::ContextPtr actx) -> Task<Result<constant::PacketConnPtr>> {
        co_return co_await proxy->ListenPacketContext(std::move(actx), dialMetadata);
    };
    std::function<void(const Error&)> report = [metadata, rule, proxy](const Error& err) {
        logMetadataErr(*metadata, rule, *proxy, err);
    };
    Result<constant::PacketConnPtr> pc = co_await retry<constant::PacketConnPtr>(ctx, attempt, report);
    cancel();
    if (!pc) co_return pc.Err();

    logMetadata(*metadata, rule, **pc);
    constant::PacketConnPtr tracker =
        statistic::NewUDPTracker(*pc, statistic::DefaultManager(), metadata, rule, 0, 0, true);
    sender->AddMapping(*first->Metadata(), *dialMetadata);
    constant::WriteBackProxyPtr writeBack = nat::NewWriteBackProxy(first);
    netip::AddrPort fallback(dialMetadata->DstIP.Unmap(), dialMetadata->DstPort);
    runtime::Spawn(handleUDPToLocal(writeBack, tracker, sender, std::move(key), fallback));
    co_return flowParts{tracker, writeBack};
}

// Runs on loop at, whose count of flows its spawner raised.
Task<void> udpFlow(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender, std::string key,
                   size_t at) {
    Result<flowParts> parts = co_await dialFlow(first, sender, key);
    if (!parts) {
        sender->Close();
        NatTable().Delete(key);
    } else {
        co_await sender->Process(parts->tracker, parts->writeBack);
    }
    loads[at].flows.fetch_sub(1, std::memory_order_relaxed);
}

// A datagram that carries its flow's metadata.
class sharedPacket final : public constant::PacketAdapter {
  public:
    sharedPacket(constant::UDPPacketPtr packet, FlowSharePtr share)
        : packet_(std::move(packet)), share_(std::move(share)) {}
    std::span<const uint8_t> Data() const override { return packet_->Data(); }
    void Drop() override { packet_->Drop(); }
    std::string_view Key() const override { return share_->key; }
    net::AddrPtr LocalAddr() const override { return packet_->LocalAddr(); }
    constant::MetadataPtr Metadata() const override { return share_->metadata; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        return packet_->WriteBack(b, std::move(addr));
    }

  private:
    constant::UDPPacketPtr packet_;
    FlowSharePtr share_;
};

// The flows a loop's listeners forwarded to last, by client address and listener, so that a
// flow's datagram finds its flow without the key's text. The loop's own; a slot is overwritten by
// the next flow that falls on it, and a flow that ended is let go when it is next looked for.
struct flowSlot {
    netip::AddrPort client;
    const void* listener = nullptr;
    std::weak_ptr<constant::PacketSender> sender;
    FlowSharePtr share;
};
constexpr size_t kFlowSlots = 64;

flowSlot& slotOf(const netip::AddrPort& client, const void* listener) {
    thread_local std::array<flowSlot, kFlowSlots> slots;
    uint64_t h = std::hash<netip::Addr>()(client.Address()) ^ (uint64_t(client.Port()) << 17) ^
                 reinterpret_cast<uintptr_t>(listener);
    h *= 0x9e3779b97f4a7c15ull;
    return slots[(h >> 32) % kFlowSlots];
}

// The flow of a datagram of the slot's client and listener, when the datagram can carry its share.
constant::PacketSenderPtr cachedFlow(flowSlot& slot, const netip::AddrPort& client,
                                     const constant::UDPIntake& intake) {
    if (!slot.share || slot.listener != intake.listener || slot.client != client) return nullptr;
    constant::PacketSenderPtr sender = slot.sender.lock();
    if (!sender || senderClosed(*sender)) {
        slot = flowSlot();
        return nullptr;
    }
    const std::vector<uint8_t>& first = slot.share->destination;
    if (!std::equal(first.begin(), first.end(), intake.destination.begin(), intake.destination.end()))
        return nullptr;
    return sender;
}

// Waits while the flow is full; false when the datagram is to be dropped.
Task<bool> roomFor(const constant::PacketSenderPtr& flow) {
    const std::chrono::nanoseconds most(roomWaitNanos.load());
    if (flow && senderFull(*flow) && !co_await awaitSenderRoom(flow, most)) {
        droppedUDP.fetch_add(1, std::memory_order_relaxed);
        co_return false;
    }
    co_return true;
}

}  // namespace

void logUnsentUDP(std::string_view way, size_t size, const net::AddrPtr& to, const Error& err) {
    const uint64_t n = unsentUDP.fetch_add(1, std::memory_order_relaxed) + 1;
    log::Debugln("[UDP] %s datagram of %d bytes to %s not sent (%d so far): %s", std::string(way),
                 uint64_t(size), to ? to->String() : std::string("<nil>"), n, err.Message());
}

std::chrono::nanoseconds udpTimeout() { return std::chrono::nanoseconds(udpTimeoutNanos.load()); }
void SetUDPTimeoutForTest(std::chrono::nanoseconds timeout) { udpTimeoutNanos.store(timeout.count()); }

void SetUDPRoomWaitForTest(std::chrono::nanoseconds wait) { roomWaitNanos.store(wait.count()); }

uint64_t DroppedUDPPackets() { return droppedUDP.load(std::memory_order_relaxed); }

size_t udpWorkerCount(size_t processors) { return std::max<size_t>(4, processors); }

Task<Error> handleUDPToRemote(constant::PacketAdapterPtr packet, constant::PacketConnPtr pc,
                              net::AddrPtr addr) {
    if (!addr) co_return errors::New("udp addr invalid");
    net::IoResult w = co_await pc->WriteTo(packet->Data(), addr);
    if (w.err) {
        logUnsentUDP("outgoing", packet->Data().size(), addr, w.err);
        co_return w.err;
    }
    (void)pc->SetReadDeadline(runtime::Clock::now() + udpTimeout());
    co_return Error();
}

constant::PacketSenderPtr handleUDPConn(constant::PacketAdapterPtr packet, const constant::UDPIntake* intake,
                                        bool listener) {
    constant::MetadataPtr metadata = packet->Metadata();
    if (!isHandle(metadata->Type)) {
        packet->Drop();
        return nullptr;
    }
    if (!metadata->Valid()) {
        log::Warnln("[Metadata] not valid: %s", metadataLiteral(*metadata));
        packet->Drop();
        return nullptr;
    }
    fixMetadata(*metadata);
    // Only decides whether the datagram goes on; the flow prepares its own copy.
    if (Error err = preHandleRefusal(*metadata)) {
        log::Debugln("[Metadata PreHandle] error: %s", err.Message());
        packet->Drop();
        return nullptr;
    }
    const std::string_view key = packet->Key();
    auto [sender, loaded] = NatTable().GetOrCreate(key, [&] {
        constant::PacketSenderPtr s = newPacketSender();
        if (intake && intake->listener) {
            // A copy from before the sniffer, which may change the first datagram's record.
            setSenderShare(*s, std::make_shared<const flowShare>(
                                   flowShare{metadata->Clone(),
                                             {intake->destination.begin(), intake->destination.end()},
                                             intake->listener,
                                             std::string(key)}));
        }
        if (sniffer::DispatcherPtr sn = activeSniffer()) s = sn->UDPSniff(packet, std::move(s));
        return s;
    });
    if (!loaded) {
        const size_t at = listener ? quietLoop() : flowLoop(key);
        loads[at].flows.fetch_add(1, std::memory_order_relaxed);
        runtime::SpawnOn(runtime::LoopAt(at), udpFlow(packet, sender, std::string(key), at));
    }
    sender->Send(std::move(packet));
    return sender;
}

namespace {

// A listener's datagram with its metadata: its flow, or null when it was dropped.
Task<constant::PacketSenderPtr> forwardAdapter(constant::PacketAdapterPtr adapter,
                                               const constant::UDPIntake* intake) {
    // The tunnel's table is a nat::Table.
    constant::PacketSenderPtr flow = static_cast<nat::Table&>(NatTable()).Get(adapter->Key());
    if (!co_await roomFor(flow)) {
        adapter->Drop();
        co_return nullptr;
    }
    // The listener's own loop takes the worker's part, so the datagram crosses to another loop
    // once, into its flow's queue, and the flow's loop only sends.
    noteReader();
    co_return handleUDPConn(std::move(adapter), intake, true);
}

}  // namespace

Task<void> TunnelValue::ForwardUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
    std::call_once(udpOnce, initUDP);
    (void)co_await forwardAdapter(constant::NewPacketAdapter(std::move(packet), std::move(metadata)),
                                  nullptr);
}

Task<void> TunnelValue::ForwardUDPIntake(constant::UDPPacketPtr packet, const constant::UDPIntake& intake) {
    std::call_once(udpOnce, initUDP);
    net::AddrPtr from = packet->LocalAddr();
    std::optional<netip::AddrPort> client = from ? from->AddrPort() : std::nullopt;
    flowSlot* slot = client && intake.listener ? &slotOf(*client, intake.listener) : nullptr;
    if (constant::PacketSenderPtr flow = slot ? cachedFlow(*slot, *client, intake) : nullptr) {
        // The checks of handleUDPConn that can change while a flow lives; the rest the first
        // datagram passed with the same addresses.
        const FlowSharePtr share = slot->share;
        const constant::Metadata& m = *share->metadata;
        if (!isHandle(m.Type)) {
            packet->Drop();
            co_return;
        }
        if (Error err = preHandleRefusal(m)) {
            log::Debugln("[Metadata PreHandle] error: %s", err.Message());
            packet->Drop();
            co_return;
        }
        if (!co_await roomFor(flow)) {
            packet->Drop();
            co_return;
        }
        flow->Send(std::make_shared<sharedPacket>(std::move(packet), share));
        co_return;
    }
    constant::MetadataPtr metadata = intake.make(intake.context, packet);
    constant::PacketSenderPtr flow =
        co_await forwardAdapter(constant::NewPacketAdapter(std::move(packet), std::move(metadata)), &intake);
    if (!slot || !flow) co_return;
    if (FlowSharePtr share = senderShare(*flow); share && share->listener == intake.listener)
        *slot = flowSlot{*client, intake.listener, flow, std::move(share)};
}

void TunnelValue::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
    std::call_once(udpOnce, initUDP);
    constant::PacketAdapterPtr adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
    const std::string_view key = adapter->Key();
    auto& queue = *workers->queues[keyHash(key, workers->seed) % workers->queues.size()];
    // A flow with a full queue would drop the datagram after the worker's work, on the loop that
    // also sends the flow's datagrams: it is dropped here, before that work.
    constant::PacketSenderPtr flow = static_cast<nat::Table&>(NatTable()).Get(key);
    if ((flow && senderFull(*flow)) || !queue.try_send(boost::system::error_code(), adapter)) {
        adapter->Drop();
        droppedUDP.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace core::tunnel
