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

// FNV-1a over the key, started from the process's seed.
uint64_t keyHash(std::string_view key, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (char c : key) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The loop of the key's worker, which also serves the key's flow.
runtime::Loop& flowLoop(std::string_view key) {
    return runtime::LoopAt((keyHash(key, workers->seed) % workers->queues.size()) % runtime::LoopCount());
}

Task<void> processUDP(runtime::Chan<constant::PacketAdapterPtr>& queue) {
    for (;;) {
        auto [ec, packet] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        handleUDPConn(std::move(packet));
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

Task<void> udpFlow(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender, std::string key) {
    Result<flowParts> parts = co_await dialFlow(first, sender, key);
    if (!parts) {
        sender->Close();
        NatTable().Delete(key);
        co_return;
    }
    co_await sender->Process(parts->tracker, parts->writeBack);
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

void handleUDPConn(constant::PacketAdapterPtr packet) {
    constant::MetadataPtr metadata = packet->Metadata();
    if (!isHandle(metadata->Type)) {
        packet->Drop();
        return;
    }
    if (!metadata->Valid()) {
        log::Warnln("[Metadata] not valid: %s", metadataLiteral(*metadata));
        packet->Drop();
        return;
    }
    fixMetadata(*metadata);
    // Only decides whether the datagram goes on; the flow prepares its own copy.
    if (Error err = preHandleRefusal(*metadata)) {
        log::Debugln("[Metadata PreHandle] error: %s", err.Message());
        packet->Drop();
        return;
    }
    const std::string_view key = packet->Key();
    auto [sender, loaded] = NatTable().GetOrCreate(key, [&] {
        constant::PacketSenderPtr s = newPacketSender();
        if (sniffer::DispatcherPtr sn = activeSniffer()) s = sn->UDPSniff(packet, std::move(s));
        return s;
    });
    if (!loaded) runtime::SpawnOn(flowLoop(key), udpFlow(packet, sender, std::string(key)));
    sender->Send(std::move(packet));
}

Task<void> TunnelValue::ForwardUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
    std::call_once(udpOnce, initUDP);
    constant::PacketAdapterPtr adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
    // The tunnel's table is a nat::Table.
    constant::PacketSenderPtr flow = static_cast<nat::Table&>(NatTable()).Get(adapter->Key());
    const std::chrono::nanoseconds most(roomWaitNanos.load());
    if (flow && senderFull(*flow) && !co_await awaitSenderRoom(flow, most)) {
        adapter->Drop();
        droppedUDP.fetch_add(1, std::memory_order_relaxed);
        co_return;
    }
    // The listener's own loop takes the worker's part, so the datagram crosses to another loop
    // once, into its flow's queue, and the flow's loop only sends.
    handleUDPConn(std::move(adapter));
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
