#pragma once

// The tunnel's own functions, shared by its files and its tests.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/slowdown/slowdown.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::tunnel {

// Everything a connection reads at once: one snapshot is used for the whole of one matching.
struct Config {
    RuleList rules;
    SubRulesPtr subRules;
    ProxyMap proxies;
    constant::provider::ProxyProviderMap providers;
    constant::provider::RuleProviderMap ruleProviders;
    sniffer::DispatcherPtr sniffer;
    bool sniffing = false;
};
std::shared_ptr<const Config> CurrentConfig();

// The running status, or inner for the core's own connections.
bool isHandle(constant::Type type);

// The installed sniffer when sniffing is on and it is enabled; null otherwise.
sniffer::DispatcherPtr activeSniffer();

void fixMetadata(constant::Metadata& metadata);
bool needLookupIP(const constant::Metadata& metadata);
Error preHandleMetadata(constant::Metadata& metadata);
// The error preHandleMetadata would give, without changing the metadata.
Error preHandleRefusal(const constant::Metadata& metadata);

struct Choice {
    constant::ProxyPtr proxy;
    constant::RulePtr rule;
    Error err;
};
Task<Choice> resolveMetadata(constant::MetadataPtr metadata);

// The on-demand look-ups of one matching. The rules ask synchronously; a look-up that needs I/O is
// deferred, done on the connection's task, and the rule asked again.
struct Lookups {
    bool resolved = false;
    bool processPending = true;
    bool wantResolve = false;
    bool wantProcess = false;
    bool deferred = false;
};
Task<void> runLookups(constant::Metadata& metadata, Lookups& lookups);
Task<void> findProcess(constant::Metadata& metadata);
bool checkPassRule(const ProxyMap& proxies, const constant::Metadata& metadata, std::string_view name);

const std::vector<constant::RulePtr>& getRules(const Config& config, const constant::Metadata& metadata);
// helper's callbacks set lookups' flags; a null callback is one the mode left out.
Task<Choice> match(const Config& config, constant::MetadataPtr metadata, constant::RuleMatchHelper helper,
                   Lookups& lookups);

bool shouldStopRetry(const Error& err);

// Up to 10 attempts within the context, waiting a fresh back-off (10 ms to 1 s) between them.
template <class T>
Task<Result<T>> retry(runtime::ContextPtr ctx, std::function<Task<Result<T>>(runtime::ContextPtr)> attempt,
                      std::function<void(const Error&)> report) {
    slowdown::SlowDownPtr s = slowdown::New();
    Result<T> last = Error();
    for (int i = 0; i < 10; ++i) {
        last = co_await attempt(ctx);
        if (last) co_return last;
        if (report) report(last.Err());
        if (shouldStopRetry(last.Err())) co_return last;
        if (i == 9) break;
        if (Error waited = co_await s->Wait(ctx)) co_return last;
    }
    co_return last;
}

void logMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule,
                 const constant::Connection& conn);
void logMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err);
// The record with every field's name, for the "not valid" warnings.
std::string metadataLiteral(const constant::Metadata& metadata);

// UDP.
size_t udpWorkerCount(size_t processors);
// How long a listener waits for room in a full flow (10 ms); longer in tests.
void SetUDPRoomWaitForTest(std::chrono::nanoseconds wait);
// Datagrams dropped because their worker's or flow's queue was full.
uint64_t DroppedUDPPackets();
// What a flow lends its later datagrams from the listener of its first one (ForwardUDPIntake):
// the first datagram's metadata, checked and fixed, and what tells a datagram it fits.
struct flowShare {
    constant::MetadataPtr metadata;    // never changed once shared
    std::vector<uint8_t> destination;  // the first datagram's, as its client wrote it
    const void* listener = nullptr;
    std::string key;
};
using FlowSharePtr = std::shared_ptr<const flowShare>;
// The datagram's flow, found or made; null when the datagram was dropped before. A flow made for
// a datagram of an intake with a listener keeps a share for that listener's later datagrams. A
// listener's (its own loop doing the worker's part) new flow runs on the loop that carries least,
// a worker's on the worker's loop.
constant::PacketSenderPtr handleUDPConn(constant::PacketAdapterPtr packet, const constant::UDPIntake* intake,
                                        bool listener);
// The debug line of a datagram that was not sent, with the count so far.
void logUnsentUDP(std::string_view way, size_t size, const net::AddrPtr& to, const Error& err);
Task<Error> handleUDPToRemote(constant::PacketAdapterPtr packet, constant::PacketConnPtr pc,
                              net::AddrPtr addr);
constant::PacketSenderPtr newPacketSender();
// Whether the sender (one of newPacketSender's) has no room for another datagram.
bool senderFull(const constant::PacketSender& sender);
// Whether the sender (one of newPacketSender's) was closed.
bool senderClosed(const constant::PacketSender& sender);
// The share of a sender of newPacketSender's; null for another sender (a sniffer's) or none set.
FlowSharePtr senderShare(const constant::PacketSender& sender);
// Sets the share once, before the sender is published.
void setSenderShare(constant::PacketSender& sender, FlowSharePtr share);
// True once the sender has room for another datagram; false when it stayed full for most (its
// outbound stalled), and at once while it stays full after such a wait, so that one stalled flow
// holds up its listener's other flows only once.
Task<bool> awaitSenderRoom(constant::PacketSenderPtr sender, runtime::Clock::duration most);
// The silence after which a flow ends (60 s); shorter in tests.
std::chrono::nanoseconds udpTimeout();
void SetUDPTimeoutForTest(std::chrono::nanoseconds timeout);

}  // namespace core::tunnel
