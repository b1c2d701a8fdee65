#pragma once

// Nameserver clients and the toolkit around them: the client contract, configured nameservers and
// the factory that turns them into clients (with their per-server wrappers), the parallel exchange
// over a list of clients, the answer cache's entry rules, and helpers over DNS messages.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/proxy.h"

namespace core::dns {

using dnsmsg::Msg;
using runtime::ContextPtr;
using runtime::Task;

// Sends a request to one nameserver. Clients are shared by several lists and many tasks at once:
// ExchangeContext never changes the request (a client that must change it works on a copy) and
// ends early with the context's error.
class dnsClient {
  public:
    virtual ~dnsClient() = default;
    virtual std::string Address() const = 0;
    virtual Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) = 0;
    virtual void ResetConnection() = 0;
    // A wrapper gives what it wraps; a base client none.
    virtual std::shared_ptr<dnsClient> Unwrap() const { return nullptr; }
};
using dnsClientPtr = std::shared_ptr<dnsClient>;

// One configured nameserver.
struct NameServer {
    std::string Net;  // "" (UDP), "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"
    std::string Addr;
    constant::ProxyAdapterPtr ProxyAdapter;
    std::string ProxyName;
    std::map<std::string, std::string> Params;
    bool PreferH3 = false;

    bool Equal(const NameServer& o) const;
    // Equal with the wrapper-only parameters left out.
    bool transportEqual(const NameServer& o) const;
};

bool isDisableTypesParam(const std::string& key);
bool isEdns0SubnetParam(const std::string& key);
bool isWrapperOnlyParam(const std::string& key);

// One client per nameserver, in order, each rewrapped with its parameters.
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);
dnsClientPtr rewrapClient(dnsClientPtr c, const std::map<std::string, std::string>& params);
dnsClientPtr wrapClientWithDisableTypes(dnsClientPtr c, const std::map<std::string, std::string>& params);
dnsClientPtr wrapClientWithEdns0Subnet(dnsClientPtr c, const std::map<std::string, std::string>& params);

class clientWithDisableTypes final : public dnsClient {
  public:
    clientWithDisableTypes(dnsClientPtr c, std::unordered_set<uint16_t> types)
        : dnsClient_(std::move(c)), disableTypes(std::move(types)) {}
    std::string Address() const override { return dnsClient_->Address(); }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override { dnsClient_->ResetConnection(); }
    dnsClientPtr Unwrap() const override { return dnsClient_; }

  private:
    dnsClientPtr dnsClient_;
    std::unordered_set<uint16_t> disableTypes;
};

class clientWithEdns0Subnet final : public dnsClient {
  public:
    clientWithEdns0Subnet(dnsClientPtr c, netip::Prefix prefix, bool override)
        : dnsClient_(std::move(c)), ecsPrefix(prefix), ecsOverride(override) {}
    std::string Address() const override { return dnsClient_->Address(); }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override { dnsClient_->ResetConnection(); }
    dnsClientPtr Unwrap() const override { return dnsClient_; }

  private:
    dnsClientPtr dnsClient_;
    netip::Prefix ecsPrefix;
    bool ecsOverride;
};

bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override);

// --- answers and the cache ---

uint32_t minimalTTL(const std::vector<dnsmsg::RR>& records);
void updateTTL(std::vector<dnsmsg::RR>& records, uint32_t ttl);
void updateMsgTTL(Msg& m, uint32_t ttl);
void setMsgTTL(Msg& m, uint32_t ttl);

using Time = std::chrono::system_clock::time_point;

// A cached answer in the wire form the DNS listener sends for a plain query of its question
// (authoritative, opcode query, no OPT record), so that a hit is a copy with the query's id and
// flags and the aged TTLs written in: no parsing, packing or allocation.
struct PackedAnswer {
    struct TTLField {
        uint32_t at;  // offset of the record's TTL
        uint32_t ttl;
        uint8_t section;  // 0 answer, 1 authority, 2 additional
    };
    std::vector<uint8_t> wire;  // id, recursion-desired and checking-disabled clear
    size_t questionEnd = 0;
    std::vector<TTLField> ttls;
    uint32_t sectionMin[3] = {0, 0, 0};  // each section's least TTL, what updateTTL ages by

    // The reply to query id with the query's flag bits (recursion desired, checking disabled) and
    // left seconds to live, as updateMsgTTL ages it; an OPT record of the payload size and the
    // DNSSEC-OK bit after it when edns.
    void Reply(std::vector<uint8_t>& out, uint16_t id, uint16_t queryFlags, uint32_t left, bool edns,
               uint16_t udpSize, bool dnssecOK) const;
    // The wire length of the reply.
    size_t ReplySize(bool edns) const { return wire.size() + (edns ? kOPTSize : 0); }

    static constexpr size_t kOPTSize = 11;  // root name, type, class, TTL, no data
};
// The packed form of a message the cache holds; null for one the listener would not send as it
// is (no question, an OPT record, an rcode that needs one, a failure to pack).
std::shared_ptr<const PackedAnswer> packAnswer(const Msg& m);

// The answer cache: expiry times in whole seconds, entries never dropped for age.
class dnsCache {
  public:
    virtual ~dnsCache() = default;
    virtual void Clear() = 0;
    virtual std::tuple<Msg, Time, bool> GetWithExpire(const std::string& key) = 0;
    virtual void SetWithExpire(const std::string& key, Msg m, Time expire) = 0;
    // The entry's packed answer (null when it has none) and expiry, without copying the message;
    // a look-up like GetWithExpire for the cache's order.
    virtual std::tuple<std::shared_ptr<const PackedAnswer>, Time, bool> GetPacked(const std::string& key) = 0;
};
using dnsCachePtr = std::shared_ptr<dnsCache>;
dnsCachePtr newLRUCache(int64_t size);
dnsCachePtr newARCCache(int64_t size);

// The cache key (and single-flight key) of a question: its text form.
std::string cacheKey(const std::string& name, uint16_t qtype, uint16_t qclass);
// cacheKey into out, which keeps its room.
void cacheKeyTo(std::string& out, std::string_view name, uint16_t qtype, uint16_t qclass);
// A copy of the entry, its expiry and whether there was one (expired entries too).
std::tuple<Msg, Time, bool> getMsgFromCache(dnsCache& c, const std::string& name, uint16_t qtype,
                                            uint16_t qclass);
void putMsgToCache(dnsCache& c, const std::string& name, uint16_t qtype, uint16_t qclass, const Msg& m);

bool isIPRequest(const dnsmsg::Question& q);
// An empty, authoritative success answer to the request.
Msg handleMsgWithEmptyAnswer(const Msg& r);
std::vector<netip::Addr> msgToIP(const Msg& m);
std::string msgToDomain(const Msg& m);
std::pair<uint16_t, std::string> msgToQtype(const Msg& m);
std::string msgToHTTPSRRInfo(const Msg& m);
std::string msgToLogString(const Msg& m);

struct BatchResult {
    Result<Msg> msg;
    bool cacheable = true;
};
// Asks every client at once and gives the first good answer; "all DNS requests failed" (with the
// first error) when none answers.
Task<BatchResult> batchExchange(ContextPtr ctx, std::vector<dnsClientPtr> clients, const Msg& m);

extern const Error ErrAllFailed;   // "all DNS requests failed"
extern const Error ErrIdMismatch;  // "dns: id mismatch": an answer to another query

}  // namespace core::dns
