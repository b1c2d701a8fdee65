/*
 * Turns a nameserver list into DNS clients, caches their answers and puts one query to several
 * clients at once. transform picks a client by the entry's Net, and rewrapClient then puts the
 * subnet and disabled-type wrappers around it as the parameters ask. batchExchange starts the
 * clients in parallel under one time limit and takes the first acceptable answer. putMsgToCache
 * derives a lifetime from the records' TTLs and stores the message together with a packed reply,
 * which PackedAnswer::Reply later copies and patches for each query instead of packing again. That
 * patching relies on the offsets and section minimums which packAnswer recorded for exactly those
 * bytes.
 */
#include "core/engine/common/arc/arc.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/lru/lru.h"
#include "core/engine/common/picker/picker.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/ech/echparser/echparser.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/doh.h"
#include "core/engine/dns/doq.h"
#include "core/engine/dns/tls_client.h"
#include "core/engine/log/log.h"

namespace core::dns {

// batchExchange returns this bare or wrapped together with the first client's error, so compare
// through the error chain and not by message.
const Error ErrAllFailed = errors::Sentinel("all DNS requests failed");
const Error ErrIdMismatch = errors::Sentinel("dns: id mismatch");

namespace {

// Asked before the arguments of a log line are built, so that formatting a whole answer costs
// nothing when debug logging is off.
bool debugOn() { return log::detail::Wanted(log::LogLevel::kDebug); }

// The word must be exactly "true": an absent key, "True" and "1" all count as off.
bool paramTrue(const std::map<std::string, std::string>& params, const std::string& key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
}

// A nameserver that cannot be served (a code name no rcode client has): every exchange answers why.
class failingClient final : public dnsClient {
  public:
    failingClient(const NameServer& ns, Error why) : addr_(ns.Net + "://" + ns.Addr), why_(std::move(why)) {}
    std::string Address() const override { return addr_; }
    Task<Result<Msg>> ExchangeContext(ContextPtr, const Msg&) override { co_return why_; }
    void ResetConnection() override {}

  private:
    std::string addr_;
    Error why_;
};

// Chooses by ns.Net. Whatever matches none of the names goes to newClient together with Net
// itself, so a new kind of server needs its branch before that last line.
dnsClientPtr makeClient(const NameServer& ns, const resolver::ResolverPtr& r) {
    if (ns.Net == "dhcp") return newDHCPClient(ns.Addr);
    if (ns.Net == "rcode") {
        // An unknown code becomes a client that fails each query, not a gap in the list, so
        // transform still yields one client per nameserver.
        auto c = newRCodeClient(ns.Addr);
        return c ? *c : std::make_shared<failingClient>(ns, c.Err());
    }
    if (ns.Net == "system") return newSystemClient();
    if (ns.Net == "tailscale") return newTailscaleClient(ns.Addr);
    // Called by name, not registered from the clients' own files: a static library drops a file
    // that nothing references, and its registration with it.
    if (ns.Net == "tls") return newDoTClient(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
    if (ns.Net == "https")
        return newDoHClient(ns.Addr, r, ns.PreferH3, ns.Params, ns.ProxyAdapter, ns.ProxyName);
    if (ns.Net == "quic") return newDoQ(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
    return newClient(ns.Addr, r, ns.Net, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

// What the cache holds for a key: the message, and its packed form made once when it is stored.
struct cacheEntry {
    Msg msg;
    // Null when packAnswer could not make a reply from the message; msg is usable all the same.
    std::shared_ptr<const PackedAnswer> packed;
};
using cacheEntryPtr = std::shared_ptr<const cacheEntry>;

cacheEntryPtr newCacheEntry(Msg m) {
    // Must come before the return, which moves m away.
    auto packed = packAnswer(m);
    return std::make_shared<const cacheEntry>(cacheEntry{std::move(m), std::move(packed)});
}

// Hands out a copy of the message, so a caller may rewrite its TTLs without changing the entry
// that others share. An empty entry pointer counts as a miss.
std::tuple<Msg, Time, bool> entryMsg(const std::tuple<cacheEntryPtr, Time, bool>& got) {
    const auto& [e, expire, found] = got;
    if (!found || !e) return {Msg{}, expire, false};
    return {e->msg, expire, true};
}

std::tuple<std::shared_ptr<const PackedAnswer>, Time, bool> entryPacked(
    std::tuple<cacheEntryPtr, Time, bool> got) {
    auto& [e, expire, found] = got;
    if (!found || !e) return {nullptr, expire, false};
    // found can be true with a null pointer: the key is cached but has no packed form. Callers
    // have to check both.
    return {e->packed, expire, true};
}

// Stale entries are enabled, so the expiry returned beside an entry has to be looked at: found
// alone does not say that it is still fresh.
class lruCache final : public dnsCache {
  public:
    explicit lruCache(int64_t size)
        : c_(lru::New<std::string, cacheEntryPtr>({lru::WithSize(size), lru::WithStale(true)})) {}
    void Clear() override { c_->Clear(); }
    std::tuple<Msg, Time, bool> GetWithExpire(const std::string& key) override {
        return entryMsg(c_->GetWithExpire(key));
    }
    void SetWithExpire(const std::string& key, Msg m, Time expire) override {
        c_->SetWithExpire(key, newCacheEntry(std::move(m)), expire);
    }
    std::tuple<std::shared_ptr<const PackedAnswer>, Time, bool> GetPacked(const std::string& key) override {
        return entryPacked(c_->GetWithExpire(key));
    }

  private:
    std::shared_ptr<lru::LruCache<std::string, cacheEntryPtr>> c_;
};

// Same contract as lruCache and the same entries, with an ARC, held by value, deciding what is
// evicted.
class arcCache final : public dnsCache {
  public:
    explicit arcCache(int64_t size) : c_(arc::Settings{size}) {}
    void Clear() override { c_.Clear(); }
    std::tuple<Msg, Time, bool> GetWithExpire(const std::string& key) override {
        return entryMsg(c_.GetWithExpire(key));
    }
    void SetWithExpire(const std::string& key, Msg m, Time expire) override {
        c_.SetWithExpire(key, newCacheEntry(std::move(m)), expire);
    }
    std::tuple<std::shared_ptr<const PackedAnswer>, Time, bool> GetPacked(const std::string& key) override {
        return entryPacked(c_.GetWithExpire(key));
    }

  private:
    arc::ARC<std::string, cacheEntryPtr> c_;
};

// Network order, high byte first: 0x01 0x2c reads as 300. These helpers check no bounds, so the
// caller must know that the bytes exist.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void set16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void set32(uint8_t* p, uint32_t v) {
    set16(p, static_cast<uint16_t>(v >> 16));
    set16(p + 2, static_cast<uint16_t>(v));
}

// The end of the (possibly compressed) name at off in a message we packed ourselves; 0 when it
// runs past the end.
size_t skipName(std::span<const uint8_t> b, size_t off) {
    while (off < b.size()) {
        // A label's length byte. For "a.test." at offset 12 the walk goes 12, 14, 19, finds the
        // zero byte there and returns 20.
        uint8_t n = b[off];
        if (n == 0) return off + 1;
        // Both top bits set mark a compression pointer. It takes two bytes and always ends the
        // name, so there is no need to follow it.
        if ((n & 0xc0) == 0xc0) return off + 2 <= b.size() ? off + 2 : 0;
        off += 1 + n;
    }
    return 0;
}

// A record's TTL aged by delta as updateTTL does it: never 0, never above what it was.
uint32_t agedTTL(uint32_t ttl, uint32_t delta) {
    // Unsigned, so a delta above ttl wraps to a huge value, which the last line catches. With ttl
    // 60, delta 10 gives 50, delta 60 gives 1, and delta 90 wraps and gives 60 back.
    uint32_t x = ttl - delta;
    if (x == 0) return 1;
    return x <= ttl ? x : ttl;
}

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
    return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && ProxyAdapter == o.ProxyAdapter &&
           Params == o.Params && PreferH3 == o.PreferH3;
}

// Like Equal, but blind to the parameters that merely choose wrappers. Two entries that match here
// need the same underlying client and can differ in what rewrapClient puts around it.
bool NameServer::transportEqual(const NameServer& o) const {
    if (Net != o.Net || Addr != o.Addr || ProxyName != o.ProxyName || ProxyAdapter != o.ProxyAdapter ||
        PreferH3 != o.PreferH3) {
        return false;
    }
    auto covered = [](const std::map<std::string, std::string>& a,
                      const std::map<std::string, std::string>& b) {
        for (const auto& [k, v] : a) {
            if (isWrapperOnlyParam(k)) continue;
            auto it = b.find(k);
            if (it == b.end() || it->second != v) return false;
        }
        return true;
    };
    // Checked both ways because covered looks just at the keys of its first argument: an empty map
    // is covered by {"disable-reuse": "true"}, but not the other way round.
    return covered(Params, o.Params) && covered(o.Params, Params);
}

bool isDisableTypesParam(const std::string& key) {
    // rfind with position 0 tests for a prefix without searching the rest of the key.
    return key == "disable-ipv4" || key == "disable-ipv6" || key.rfind("disable-qtype-", 0) == 0;
}
bool isEdns0SubnetParam(const std::string& key) { return key == "ecs" || key == "ecs-override"; }
bool isWrapperOnlyParam(const std::string& key) {
    return isDisableTypesParam(key) || isEdns0SubnetParam(key);
}

// Keeps the order of the list: the client at index i belongs to the server at index i.
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
    std::vector<dnsClientPtr> out;
    out.reserve(servers.size());
    for (const NameServer& ns : servers) out.push_back(rewrapClient(makeClient(ns, r), ns.Params));
    return out;
}

// Peels off existing wrappers first, so wrapping again with new parameters replaces the old ones
// instead of stacking. The type filter ends up outermost and answers a disabled type before a
// subnet is added to the query.
dnsClientPtr rewrapClient(dnsClientPtr c, const std::map<std::string, std::string>& params) {
    while (dnsClientPtr inner = c->Unwrap()) c = std::move(inner);
    return wrapClientWithDisableTypes(wrapClientWithEdns0Subnet(std::move(c), params), params);
}

// Gathers the types to block and returns c itself when there are none, so an ordinary server gets
// no extra layer.
dnsClientPtr wrapClientWithDisableTypes(dnsClientPtr c, const std::map<std::string, std::string>& params) {
    std::unordered_set<uint16_t> types;
    if (paramTrue(params, "disable-ipv4")) types.insert(dnsmsg::TypeA);
    if (paramTrue(params, "disable-ipv6")) types.insert(dnsmsg::TypeAAAA);
    constexpr std::string_view kPrefix = "disable-qtype-";
    for (const auto& [key, value] : params) {
        if (key.rfind(kPrefix, 0) != 0 || value != "true") continue;
        std::string_view num = std::string_view(key).substr(kPrefix.size());
        // The highest type, 65535, has five digits. The limit also keeps t at 99999 or less, so
        // the sum below cannot overflow.
        if (num.empty() || num.size() > 5) continue;
        uint32_t t = 0;
        bool ok = true;
        for (char ch : num) {
            if (ch < '0' || ch > '9') {
                ok = false;
                break;
            }
            t = t * 10 + static_cast<uint32_t>(ch - '0');
        }
        // "disable-qtype-28" gives 28, the same as "disable-ipv6". "disable-qtype-70000" passes
        // the length check but is above 0xffff. Numbers that are out of range or unknown are
        // ignored without a message.
        if (!ok || t > 0xffff || !dnsmsg::KnownRRType(static_cast<uint16_t>(t))) continue;
        types.insert(static_cast<uint16_t>(t));
    }
    if (types.empty()) return c;
    return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

Task<Result<Msg>> clientWithDisableTypes::ExchangeContext(ContextPtr ctx, const Msg& m) {
    for (const auto& q : m.Question) {
        // One disabled question is enough to answer the whole message with an empty success, and
        // the server is not contacted.
        if (disableTypes.count(q.Qtype)) co_return handleMsgWithEmptyAnswer(m);
    }
    Result<Msg> r = co_await dnsClient_->ExchangeContext(std::move(ctx), m);
    if (!r) co_return r;
    // Records of a blocked type can also come with an answer to another question, for example
    // addresses in the additional section, so all three sections are filtered.
    auto drop = [this](std::vector<dnsmsg::RR>& rrs) {
        std::erase_if(rrs, [this](const dnsmsg::RR& rr) { return disableTypes.count(rr.Hdr.Rrtype) != 0; });
    };
    drop(r->Answer);
    drop(r->Ns);
    drop(r->Extra);
    co_return r;
}

dnsClientPtr wrapClientWithEdns0Subnet(dnsClientPtr c, const std::map<std::string, std::string>& params) {
    auto it = params.find("ecs");
    if (it == params.end() || it->second.empty()) return c;
    netip::Prefix prefix;
    if (auto p = netip::ParsePrefix(it->second)) {
        prefix = *p;
    } else if (auto a = netip::ParseAddr(it->second)) {
        netip::Addr plain = a->WithZone("");
        prefix = netip::Prefix(plain, plain.BitLen());
    } else {
        // A bad value costs the subnet option and not the server: the client is returned
        // unwrapped.
        log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), it->second);
        return c;
    }
    log::Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix.String());
    return std::make_shared<clientWithEdns0Subnet>(std::move(c), prefix, paramTrue(params, "ecs-override"));
}

Task<Result<Msg>> clientWithEdns0Subnet::ExchangeContext(ContextPtr ctx, const Msg& m) {
    // batchExchange gives several clients the same message, so the subnet meant for this server
    // must go into a copy.
    Msg copy = m;
    setEdns0Subnet(copy, ecsPrefix, ecsOverride);
    co_return co_await dnsClient_->ExchangeContext(std::move(ctx), copy);
}

// Puts the subnet into the message's OPT record, adding the record if there is none. Returns
// false, with the message unchanged, when a subnet is present and may not be overridden.
bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override) {
    dnsmsg::RR* opt = m.IsEdns0();
    std::vector<dnsmsg::EDNS0Option> options;
    if (opt) {
        auto parsed = dnsmsg::OPTOptions(*opt);
        if (parsed) options = std::move(*parsed);
        for (const auto& o : options) {
            if (o.Code == dnsmsg::EDNS0SUBNET && !override) return false;
        }
    } else {
        dnsmsg::RR fresh;
        fresh.Hdr = {".", dnsmsg::TypeOPT, 0, 0};
        m.Extra.push_back(std::move(fresh));
        // Taken after push_back, which may move the vector's elements and would leave an earlier
        // pointer dangling.
        opt = &m.Extra.back();
    }
    auto subnet = dnsmsg::NewSubnetOption(prefix.Address(), static_cast<uint8_t>(prefix.Bits()), 0);
    bool replaced = false;
    for (auto& o : options) {
        if (o.Code != dnsmsg::EDNS0SUBNET) continue;
        // The scope length stays as it was.
        if (o.Data.size() >= 4) subnet.Data[3] = o.Data[3];
        o = subnet;
        replaced = true;
        break;
    }
    if (!replaced) options.push_back(std::move(subnet));
    // Writes the complete list back, so the other options that were parsed from the record survive
    // the change.
    dnsmsg::SetOPTOptions(*opt, options);
    return true;
}

uint32_t minimalTTL(const std::vector<dnsmsg::RR>& records) {
    if (records.empty()) return 0;
    uint32_t min = records[0].Hdr.Ttl;
    for (const auto& rr : records) min = std::min(min, rr.Hdr.Ttl);
    return min;
}

// Shifts the whole section by one amount so that its lowest TTL becomes ttl and the gaps stay: 60
// and 300 with ttl 20 give delta 40 and become 20 and 260.
void updateTTL(std::vector<dnsmsg::RR>& records, uint32_t ttl) {
    if (records.empty()) return;
    uint32_t delta = minimalTTL(records) - ttl;
    for (auto& rr : records) rr.Hdr.Ttl = agedTTL(rr.Hdr.Ttl, delta);
}

// Each section is measured against its own lowest TTL, so an answer section at 60 and an authority
// section at 3600 both come down to ttl.
void updateMsgTTL(Msg& m, uint32_t ttl) {
    updateTTL(m.Answer, ttl);
    updateTTL(m.Ns, ttl);
    updateTTL(m.Extra, ttl);
}

void setMsgTTL(Msg& m, uint32_t ttl) {
    for (auto* section : {&m.Answer, &m.Ns, &m.Extra}) {
        for (auto& rr : *section) {
            // In an OPT record this field holds the extended rcode and flags, not a lifetime, so
            // writing a TTL there would corrupt them.
            if (rr.Hdr.Rrtype != dnsmsg::TypeOPT) rr.Hdr.Ttl = ttl;
        }
    }
}

dnsCachePtr newLRUCache(int64_t size) { return std::make_shared<lruCache>(size); }
dnsCachePtr newARCCache(int64_t size) { return std::make_shared<arcCache>(size); }

std::string cacheKey(const std::string& name, uint16_t qtype, uint16_t qclass) {
    std::string key;
    cacheKeyTo(key, name, qtype, qclass);
    return key;
}

// Overwrites out, so a caller can reuse one buffer for many keys. "a.test." of type A gives
// ";a.test.", a tab, "IN", a tab, a space and "A". The name is used as given: different letter
// case makes a different key.
void cacheKeyTo(std::string& out, std::string_view name, uint16_t qtype, uint16_t qclass) {
    // Question::String's form, built in place.
    out.assign(1, ';');
    out += name;
    out += '\t';
    out += dnsmsg::ClassToString(qclass);
    out += "\t ";
    out += dnsmsg::TypeToString(qtype);
}

// Packs the reply once and notes where each TTL lies in the bytes. Returns null when the message
// does not fit that scheme, and the entry then has its Msg alone.
std::shared_ptr<const PackedAnswer> packAnswer(const Msg& m) {
    // Reply appends an OPT record of its own, so the message may not have one, and without it an
    // rcode has just the header's four bits.
    if (m.Question.empty() || m.IsEdns0() || m.Rcode > 0xf) return nullptr;
    // The reply the listener's service makes of the entry: SetRcode to a standard query with the
    // entry's rcode, authoritative.
    Msg reply = m;
    reply.Question.resize(1);
    // A placeholder that Reply overwrites. The recursion-desired and checking-disabled flags are
    // cleared below for a similar reason: Reply ORs in the query's, and a bit left set here could
    // not be cleared again.
    reply.Id = 0;
    reply.Response = true;
    reply.Opcode = dnsmsg::OpcodeQuery;
    reply.RecursionDesired = false;
    reply.CheckingDisabled = false;
    reply.Authoritative = true;
    reply.Compress = true;
    auto out = std::make_shared<PackedAnswer>();
    if (reply.Pack(out->wire)) return nullptr;
    std::span<const uint8_t> b(out->wire);
    size_t off = skipName(b, dnsmsg::HeaderSize);
    // Four bytes of type and class follow the question's name.
    if (off == 0 || off + 4 > b.size()) return nullptr;
    out->questionEnd = off + 4;
    off = out->questionEnd;
    const std::vector<dnsmsg::RR>* sections[] = {&reply.Answer, &reply.Ns, &reply.Extra};
    // The order matches the order of the sections on the wire, so one running offset can pair each
    // record with its bytes.
    for (uint8_t sec = 0; sec < 3; sec++) {
        out->sectionMin[sec] = minimalTTL(*sections[sec]);
        for (size_t i = 0; i < sections[sec]->size(); i++) {
            off = skipName(b, off);
            if (off == 0 || off + 10 > b.size()) return nullptr;
            // After the name come type and class (2 bytes each), the TTL (4) and the data length
            // (2). The TTL is therefore at 4 and the length at 8, and an A record moves the offset
            // by 10 + 4.
            out->ttls.push_back({static_cast<uint32_t>(off + 4), (*sections[sec])[i].Hdr.Ttl, sec});
            off += 10 + get16(b.data() + off + 8);
        }
    }
    // The walk has to end exactly at the last byte. Otherwise the recorded offsets do not fit the
    // bytes, and patching them would damage the reply.
    if (off != b.size()) return nullptr;
    return out;
}

// Makes the reply to one query by copying the stored bytes and patching ID, flags and TTLs. left
// is the lifetime remaining, in the TTLs' unit. The stored bytes stay untouched, so one object can
// serve many queries.
void PackedAnswer::Reply(std::vector<uint8_t>& out, uint16_t id, uint16_t queryFlags, uint32_t left,
                         bool edns, uint16_t udpSize, bool dnssecOK) const {
    out.assign(wire.begin(), wire.end());
    uint8_t* b = out.data();
    set16(b, id);
    // The two bits are recursion desired (0x0100) and checking disabled (0x0010), which a reply
    // repeats from its query.
    set16(b + 2, get16(b + 2) | (queryFlags & 0x0110));
    uint32_t delta[3];
    // May wrap when left exceeds the minimum; agedTTL then keeps the old TTL. With a minimum of 60
    // and left 45 the delta is 15, and a record of 300 goes out as 285.
    for (int i = 0; i < 3; i++) delta[i] = sectionMin[i] - left;
    for (const TTLField& f : ttls) set32(b + f.at, agedTTL(f.ttl, delta[f.section]));
    if (!edns) return;
    // Bytes 10 and 11 count the additional records. The OPT record goes at the very end, which
    // belongs to that section.
    set16(b + 10, static_cast<uint16_t>(get16(b + 10) + 1));
    // Root name, type, UDP size in the class field, then extended rcode, version and flags where a
    // TTL would be, and no data. A size of 1232 becomes 0x04 0xd0, and 0x80 is the DNSSEC OK bit.
    const uint8_t opt[kOPTSize] = {0,
                                   0,
                                   dnsmsg::TypeOPT,
                                   static_cast<uint8_t>(udpSize >> 8),
                                   static_cast<uint8_t>(udpSize),
                                   0,
                                   0,
                                   static_cast<uint8_t>(dnssecOK ? 0x80 : 0),
                                   0,
                                   0,
                                   0};
    // This may reallocate out, so b must not be used afterwards.
    out.insert(out.end(), opt, opt + kOPTSize);
}

std::tuple<Msg, Time, bool> getMsgFromCache(dnsCache& c, const std::string& name, uint16_t qtype,
                                            uint16_t qclass) {
    return c.GetWithExpire(cacheKey(name, qtype, qclass));
}

void putMsgToCache(dnsCache& c, const std::string& name, uint16_t qtype, uint16_t qclass, const Msg& m) {
    // Challenge records are never stored, so each lookup asks the servers again and sees the
    // current value.
    if (qtype == dnsmsg::TypeTXT && name.rfind("_acme-challenge.", 0) == 0) {
        log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", name);
        return;
    }
    Msg copy = m;
    // The OPT record's TTL field is no lifetime and would distort the minimum below. packAnswer
    // also refuses a message that has one.
    std::erase_if(copy.Extra, [](const dnsmsg::RR& rr) { return rr.Hdr.Rrtype == dnsmsg::TypeOPT; });
    // A server failure is kept for five seconds whatever its records say, which spares a failing
    // server without hiding its recovery for long.
    uint32_t ttl = 5;
    if (copy.Rcode != dnsmsg::RcodeServerFailure) {
        bool any = false;
        ttl = 0;
        for (const auto* section : {&copy.Answer, &copy.Ns, &copy.Extra}) {
            for (const auto& rr : *section) {
                // any tells the first record from the starting 0, which std::min would otherwise
                // keep. An answer of 300 with an authority record of 60 is stored for 60 seconds.
                ttl = any ? std::min(ttl, rr.Hdr.Ttl) : rr.Hdr.Ttl;
                any = true;
            }
        }
    }
    // Reached with 0 when a record forbids caching or when there are no records at all; neither is
    // stored.
    if (ttl == 0) return;
    Time expire = std::chrono::system_clock::now() + std::chrono::seconds(ttl);
    c.SetWithExpire(cacheKey(name, qtype, qclass), std::move(copy), expire);
}

bool isIPRequest(const dnsmsg::Question& q) {
    return q.Qclass == dnsmsg::ClassINET &&
           (q.Qtype == dnsmsg::TypeA || q.Qtype == dnsmsg::TypeAAAA || q.Qtype == dnsmsg::TypeCNAME);
}

// A success reply without records says that the name has nothing of this type, which a resolver
// accepts, where an error could make it try elsewhere.
Msg handleMsgWithEmptyAnswer(const Msg& r) {
    Msg m;
    m.SetReply(r);
    m.Authoritative = true;
    m.RecursionAvailable = true;
    return m;
}

std::vector<netip::Addr> msgToIP(const Msg& m) {
    std::vector<netip::Addr> ips;
    for (const auto& rr : m.Answer) {
        if (rr.Hdr.Rrtype != dnsmsg::TypeA && rr.Hdr.Rrtype != dnsmsg::TypeAAAA) continue;
        netip::Addr ip = dnsmsg::RRAddr(rr);
        if (ip.IsValid()) ips.push_back(ip.Unmap());
    }
    return ips;
}

std::string msgToDomain(const Msg& m) {
    // Without a question the result is "", the same as for the root name once its dot is stripped.
    if (m.Question.empty()) return "";
    std::string name = m.Question[0].Name;
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::pair<uint16_t, std::string> msgToQtype(const Msg& m) {
    if (m.Question.empty()) return {0, ""};
    return {m.Question[0].Qtype, dnsmsg::TypeToString(m.Question[0].Qtype)};
}

// Sums up the HTTPS records for the log, for example "alpn:h2,h3;pn:dns.test;ipv4hint". The first
// non-empty ALPN list and public name win, while a hint in any record counts.
std::string msgToHTTPSRRInfo(const Msg& m) {
    std::vector<std::string> alpn;
    std::string publicName;
    bool v4 = false, v6 = false;
    for (const auto& rr : m.Answer) {
        if (rr.Hdr.Rrtype != dnsmsg::TypeHTTPS) continue;
        auto svcb = dnsmsg::ParseSVCB(rr);
        if (!svcb) continue;
        for (const auto& p : svcb->Params) {
            switch (p.Key) {
                case dnsmsg::SVCBAlpn:
                    if (alpn.empty()) alpn = dnsmsg::ParseALPN(p.Value);
                    break;
                case dnsmsg::SVCBECHConfig:
                    if (publicName.empty() && !p.Value.empty()) {
                        auto configs = echparser::ParseECHConfigList(p.Value);
                        // A list that cannot be parsed leaves publicName empty, so a later record
                        // may still supply it.
                        if (configs && !configs->empty()) {
                            const auto& name = (*configs)[0].PublicName;
                            publicName.assign(name.begin(), name.end());
                        }
                    }
                    break;
                case dnsmsg::SVCBIPv4Hint:
                    if (!p.Value.empty()) v4 = true;
                    break;
                case dnsmsg::SVCBIPv6Hint:
                    if (!p.Value.empty()) v6 = true;
                    break;
                default:
                    break;
            }
        }
    }
    std::vector<std::string> parts;
    if (!alpn.empty()) {
        std::string s = "alpn:";
        for (size_t i = 0; i < alpn.size(); i++) s += (i ? "," : "") + alpn[i];
        parts.push_back(std::move(s));
    }
    if (!publicName.empty()) parts.push_back("pn:" + publicName);
    if (v4) parts.emplace_back("ipv4hint");
    if (v6) parts.emplace_back("ipv6hint");
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) out += (i ? ";" : "") + parts[i];
    return out;
}

std::string msgToLogString(const Msg& m) {
    auto [qtype, text] = msgToQtype(m);
    if (qtype == dnsmsg::TypeHTTPS) return gofmt::Sprintf("[%s] %s", msgToHTTPSRRInfo(m), text);
    return gofmt::Sprintf("%s %s", msgToIP(m), text);
}

namespace {

using MsgPicker = picker::Picker<std::optional<Msg>>;

// Takes its arguments by value or shared pointer because the task can outlast the batchExchange
// call that started it.
Task<Result<std::optional<Msg>>> exchangeOne(dnsClientPtr client, ContextPtr ctx,
                                             std::shared_ptr<const Msg> m, std::string domain,
                                             std::string qtype) {
    if (debugOn()) log::Debugln("[DNS] resolve %s %s from %s", domain, qtype, client->Address());
    Result<Msg> r = co_await client->ExchangeContext(ctx, *m);
    if (!r) co_return r.Err();
    // Turned into errors so that the picker goes on waiting for another client. Other codes, a
    // name that does not exist among them, count as answers and can win.
    if (r->Rcode == dnsmsg::RcodeServerFailure || r->Rcode == dnsmsg::RcodeRefused) {
        co_return errors::New("server failure: " + dnsmsg::RcodeToString(r->Rcode));
    }
    if (debugOn()) log::Debugln("[DNS] %s --> %s from %s", domain, msgToLogString(*r), client->Address());
    co_return std::optional<Msg>(std::move(*r));
}

}  // namespace

// Clients are started in list order and their answers raced. The flag in the result is false for
// an rcode client's reply and true in all other cases, failures included.
Task<BatchResult> batchExchange(ContextPtr ctx, std::vector<dnsClientPtr> clients, const Msg& m) {
    auto [fast, pctx] = picker::WithTimeout<std::optional<Msg>>(ctx, resolver::DNSTimeout);
    std::string domain = msgToDomain(m);
    std::string qtype = msgToQtype(m).second;
    // Tasks of earlier clients may outlive this call (after an rcode client), so they share a copy.
    std::shared_ptr<const Msg> shared;
    for (const dnsClientPtr& c : clients) {
        // An rcode client decides the outcome by itself: closing the picker gives up on the
        // clients started before it, and those after it in the list are not asked.
        if (isRCodeClient(*c)) {
            Result<Msg> r = co_await c->ExchangeContext(pctx, m);
            fast->Close();
            co_return BatchResult{std::move(r), false};
        }
        // Copied once, at the first client that needs it, so a list beginning with an rcode client
        // copies nothing.
        if (!shared) shared = std::make_shared<const Msg>(m);
        fast->Go(
            [c, pctx = pctx, shared, domain, qtype] { return exchangeOne(c, pctx, shared, domain, qtype); });
    }
    std::optional<Msg> answer = co_await fast->Wait();
    if (!answer) {
        Error first = fast->Error();
        // Wraps both errors, so a caller can match ErrAllFailed as well as the cause.
        if (first) co_return BatchResult{gofmt::Errorf("%w, first error: %w", ErrAllFailed, first), true};
        co_return BatchResult{ErrAllFailed, true};
    }
    co_return BatchResult{std::move(*answer), true};
}

}  // namespace core::dns
