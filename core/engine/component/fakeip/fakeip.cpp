/*
 * Hands out addresses of a range to host names and maps them back. A lookup folds the name's case
 * and asks the store first; on a miss the pool advances its position, drops the mapping that held
 * that address and records the new one in both directions. The pool's mutex guards the position
 * and the store together, and the private helpers expect it to be held once the pool is shared.
 * With a persistent store the position is saved under reserved host keys and read back when a pool
 * is built. A separate filter decides which names are skipped.
 */
#include "core/engine/component/fakeip/fakeip.h"

#include "core/engine/common/textcase/textcase.h"

namespace core::fakeip {

const Error ErrInvalidIPNet = errors::Sentinel("ipnet don't have valid ip");

// The size bounds each direction separately.
memoryStore::memoryStore(int size)
    : cacheIP(lru::New<std::string, netip::Addr>({lru::WithSize(size)})),
      cacheHost(lru::New<netip::Addr, std::string>({lru::WithSize(size)})) {}

void memoryStore::CloneTo(store& target) {
    // A target of another kind is left unchanged.
    auto* m = dynamic_cast<memoryStore*>(&target);
    if (!m) return;
    cacheIP->CloneTo(*m->cacheIP);
    cacheHost->CloneTo(*m->cacheHost);
}

void memoryStore::DelByIP(const netip::Addr& ip) {
    // The host has to be read before the address entry goes, since that entry is what leads to it.
    auto [host, found] = cacheHost->Get(ip);
    if (found) cacheIP->Delete(host);
    cacheHost->Delete(ip);
}

bool memoryStore::Exist(const netip::Addr& ip) { return cacheHost->Exist(ip); }

Error memoryStore::FlushFakeIP() {
    cacheIP->Clear();
    cacheHost->Clear();
    return {};
}

std::optional<netip::Addr> memoryStore::GetByHost(const std::string& host) {
    auto [ip, found] = cacheIP->Get(host);
    if (!found) return std::nullopt;
    (void)cacheHost->Get(ip);  // both directions become the most recently used
    return ip;
}

std::optional<std::string> memoryStore::GetByIP(const netip::Addr& ip) {
    auto [host, found] = cacheHost->Get(ip);
    if (!found) return std::nullopt;
    (void)cacheIP->Get(host);
    return host;
}

void memoryStore::PutByHost(const std::string& host, const netip::Addr& ip) { cacheIP->Set(host, ip); }
void memoryStore::PutByIP(const netip::Addr& ip, const std::string& host) { cacheHost->Set(ip, host); }

StorePtr newMemoryStore(int size) { return std::make_shared<memoryStore>(size); }

StorePtr newCachefileStore(cachefile::CacheFile& file, const netip::Prefix& ipnet) {
    return std::make_shared<cachefileStore>(ipnet.Address().Is4() ? file.FakeIpStore() : file.FakeIpStore6());
}

namespace {

// The highest address of the range.
netip::Addr lastOf(const netip::Prefix& masked) {
    auto b = masked.Address().As16();
    int bits = masked.Address().Is4() ? masked.Bits() + 96 : masked.Bits();
    for (int i = bits; i < 128; i++) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    if (masked.Address().Is4()) return netip::Addr::From4({b[12], b[13], b[14], b[15]});
    return netip::Addr::From16(b);
}

}  // namespace

Result<PoolPtr> New(const netip::Prefix& ipnet, int size, StorePtr persistent) {
    if (!ipnet.IsValid()) return ErrInvalidIPNet;
    netip::Prefix masked = ipnet.Masked();
    netip::Addr network = masked.Address();
    auto p = std::make_shared<Pool>();
    p->gateway = network.Next();
    p->first = p->gateway.Next().Next().Next();
    p->last = lastOf(masked);
    // A /30 fails here: first would be network + 4 while last is network + 3. A /29 is the
    // smallest IPv4 range that passes.
    if (!p->first.IsValid() || !(p->first < p->last)) return ErrInvalidIPNet;
    // get() advances before it uses the position, so it starts one before first.
    p->offset = p->first.Prev();
    p->ipnet = ipnet;
    p->store_ = persistent ? std::move(persistent) : newMemoryStore(size);
    // Must come last: it reads first, ipnet and the store, and may replace the starting offset.
    p->restoreState();
    return p;
}

Result<PoolPtr> New(const netip::Prefix& ipnet, int size, bool inCacheFile) {
    // An invalid range goes to the other overload for its error, so the cache file is not opened
    // for it.
    if (!inCacheFile || !ipnet.IsValid()) return New(ipnet, size);
    return New(ipnet, size, newCachefileStore(cachefile::Cache(), ipnet));
}

void Pool::restoreState() {
    if (!store_->Persistent()) return;
    // Only the presence of this key counts; the address stored under it is not used.
    if (store_->GetByHost(kCycleKey)) cycle = true;
    if (auto saved = store_->GetByHost(kOffsetKey)) {
        if (ipnet.Masked().Contains(*saved)) {
            offset = *saved;
        } else {
            (void)flush();
        }
    } else if (store_->Exist(first)) {
        (void)flush();
    }
}

netip::Addr Pool::Lookup(std::string_view host) {
    std::lock_guard lock(mux);
    std::string key = textcase::ToLower(host);
    if (auto ip = store_->GetByHost(key)) return *ip;
    netip::Addr ip = get(key);
    // get() has already stored the address-to-host direction; this adds the other one.
    store_->PutByHost(key, ip);
    return ip;
}

netip::Addr Pool::get(const std::string& host) {
    offset = offset.Next();
    if (!(offset < last)) {
        cycle = true;
        offset = first;
    }
    // Deleting comes before the new mapping is put in, or it would remove that one. It also drops
    // the old host's entry, so that host gets a new address at its next lookup.
    if (cycle || store_->Exist(offset)) store_->DelByIP(offset);
    store_->PutByIP(offset, host);
    // The position goes to a persistent store with each mapping: a pool made later over the same
    // store (a re-applied configuration, or a core that ended without its shutdown) finds it and
    // keeps the mappings instead of flushing them as a file without a position.
    saveState();
    return offset;
}

void Pool::saveState() {
    if (!store_->Persistent()) return;
    store_->PutByHost(kOffsetKey, offset);
    if (cycle) store_->PutByHost(kCycleKey, offset);
}

std::pair<std::string, bool> Pool::LookBack(const netip::Addr& ip) {
    std::lock_guard lock(mux);
    if (auto host = store_->GetByIP(ip)) return {std::move(*host), true};
    return {"", false};
}

bool Pool::Exist(const netip::Addr& ip) {
    std::lock_guard lock(mux);
    return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& o) {
    // Locking the same mutex twice would be undefined; for two pools, scoped_lock avoids a
    // deadlock when each clones from the other.
    if (&o == this) return;
    std::scoped_lock lock(mux, o.mux);
    o.store_->CloneTo(*store_);
}

Error Pool::flush() {
    Error err = store_->FlushFakeIP();
    // On failure the position stays where it was, in step with mappings that may remain.
    if (err) return err;
    cycle = false;
    offset = first.Prev();
    return {};
}

Error Pool::FlushFakeIP() {
    std::lock_guard lock(mux);
    return flush();
}

void Pool::StoreState() {
    std::lock_guard lock(mux);
    saveState();
}

bool Skipper::ShouldSkipped(std::string_view domain) const {
    // A non-empty rule list takes over whatever Mode says, and a name that no rule matches is not
    // skipped.
    if (!Rules.empty()) {
        auto metadata = std::make_shared<constant::Metadata>();
        metadata->Host = std::string(domain);
        constant::RuleMatchHelper helper;
        for (const auto& rule : Rules) {
            constant::MatchResult m = rule->Match(*metadata, helper);
            if (m.matched) return m.adapter == "real-ip";
        }
        return false;
    }
    bool match = false;
    for (const auto& m : Host) {
        if (m->MatchDomain(domain)) {
            match = true;
            break;
        }
    }
    return Mode == constant::FilterMode::Whitelist ? !match : match;
}

}  // namespace core::fakeip
