/*
 * Keeps the table of live trackers and the traffic counters, and writes both out as JSON. Join and
 * Leave maintain the table, and Range, on which Snapshot is built, walks it. Push adds bytes to
 * running totals and to temporary counters, and Tick turns the temporary counters into per-second
 * rates. The JSON exists twice, as a document tree through to_json and as text through AppendJSON,
 * and the two must agree in keys, order and values.
 */
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/component/memory/memory.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::statistic {

namespace {

std::mutex hookMu;  // guards joinHook
std::shared_ptr<const JoinHookFunc> joinHook;

// Returns its own reference, so the hook runs without hookMu held and stays alive even if
// SetJoinHook replaces it during the call.
std::shared_ptr<const JoinHookFunc> CurrentJoinHook() {
    std::lock_guard lock(hookMu);
    return joinHook;
}

}  // namespace

void SetJoinHook(JoinHookFunc hook) {
    std::lock_guard lock(hookMu);
    // An empty function is stored as null, which Join skips; calling an empty std::function would
    // throw.
    joinHook = hook ? std::make_shared<const JoinHookFunc>(std::move(hook)) : nullptr;
}

namespace {

// An empty list gives [], and the names a and b give ["a","b"].
void appendNames(std::string& out, const std::vector<std::string>& names) {
    out += '[';
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        gofmt::AppendJSONString(out, names[i]);
    }
    out += ']';
}

}  // namespace

// The document keeps keys in the order they are inserted, so moving a line here changes the output
// and must be matched in AppendJSON.
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info) {
    j = nlohmann::ordered_json::object();
    j["id"] = info.UUID.String();
    nlohmann::ordered_json md;
    to_json(md, info.Metadata);
    j["metadata"] = std::move(md);
    // Relaxed loads suffice because no other data depends on the counters; upload and download may
    // come from slightly different moments.
    j["upload"] = info.UploadTotal.load(std::memory_order_relaxed);
    j["download"] = info.DownloadTotal.load(std::memory_order_relaxed);
    j["start"] = gofmt::FormatRFC3339Nano(info.Start, gofmt::Zone::Local());
    j["chains"] = static_cast<const std::vector<std::string>&>(info.Chain);
    // No provider chain becomes null, while a chain that is present but empty becomes [].
    if (info.ProviderChain) {
        j["providerChains"] = static_cast<const std::vector<std::string>&>(*info.ProviderChain);
    } else {
        j["providerChains"] = nullptr;
    }
    j["rule"] = info.Rule;
    j["rulePayload"] = info.RulePayload;
}

void to_json(nlohmann::ordered_json& j, const TrackerInfoPtr& info) {
    if (!info) {
        j = nullptr;
        return;
    }
    to_json(j, *info);
}

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
    j = nlohmann::ordered_json::object();
    j["downloadTotal"] = s.DownloadTotal;
    j["uploadTotal"] = s.UploadTotal;
    // Starts as an array, so a snapshot without connections gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const TrackerInfoPtr& info : s.Connections) {
        nlohmann::ordered_json one;
        to_json(one, info);
        list.push_back(std::move(one));
    }
    j["connections"] = std::move(list);
    j["memory"] = s.Memory;
}

// Appends to out and never clears it, so a caller can build a larger text around the record. The
// keys are spelled out by hand in the order used by to_json.
void AppendJSON(std::string& out, const TrackerInfoPtr& info) {
    if (!info) {
        out += "null";
        return;
    }
    out += "{\"id\":";
    gofmt::AppendJSONString(out, info->UUID.String());
    out += ",\"metadata\":";
    constant::AppendJSON(out, info->Metadata);
    out += ",\"upload\":";
    gofmt::AppendJSONInt(out, info->UploadTotal.load(std::memory_order_relaxed));
    out += ",\"download\":";
    gofmt::AppendJSONInt(out, info->DownloadTotal.load(std::memory_order_relaxed));
    out += ",\"start\":";
    gofmt::AppendJSONString(out, gofmt::FormatRFC3339Nano(info->Start, gofmt::Zone::Local()));
    out += ",\"chains\":";
    appendNames(out, info->Chain);
    out += ",\"providerChains\":";
    if (info->ProviderChain) {
        appendNames(out, *info->ProviderChain);
    } else {
        out += "null";
    }
    out += ",\"rule\":";
    gofmt::AppendJSONString(out, info->Rule);
    out += ",\"rulePayload\":";
    gofmt::AppendJSONString(out, info->RulePayload);
    out += '}';
}

void AppendJSON(std::string& out, const Snapshot& s) {
    out += "{\"downloadTotal\":";
    gofmt::AppendJSONInt(out, s.DownloadTotal);
    out += ",\"uploadTotal\":";
    gofmt::AppendJSONInt(out, s.UploadTotal);
    out += ",\"connections\":[";
    for (size_t i = 0; i < s.Connections.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSON(out, s.Connections[i]);
    }
    out += ']';
    out += ",\"memory\":";
    gofmt::AppendJSONInt(out, s.Memory);
    out += '}';
}

namespace {

// The table's key: the id's bytes rather than its 36-character text, which every listed connection
// would keep on the heap.
struct trackerKey {
    std::array<uint8_t, 16> bytes{};
    friend bool operator==(const trackerKey&, const trackerKey&) = default;
    // Hashes the same 16 bytes that operator== compares, so equal keys always hash alike.
    friend void AppendHash(maphash::Hasher& h, const trackerKey& k) {
        h.Write(k.bytes.data(), k.bytes.size());
    }
};

// Needs a tracker whose Info() is not null. The id must not change between Join and Leave, or
// Leave would look for another key and the entry would stay.
trackerKey keyOf(const Tracker& tracker) { return trackerKey{tracker.Info()->UUID.bytes}; }

}  // namespace

struct Manager::Impl {
    // Held weakly: the table lists connections, it does not keep them. A removed entry lives on
    // until the map's deferred reclamation runs on its thread, which an idle loop may not do for
    // a long time, and a strong reference there kept the closed connection, and the outbound it
    // was dialled through, alive with it.
    xsync::Map<trackerKey, std::weak_ptr<Tracker>> connections;

    // The tick thread sleeps on cv so that the destructor can end it at once.
    std::mutex mu;  // guards stop
    std::condition_variable cv;
    bool stop = false;
    std::thread ticker;
};

Manager::Manager(bool withTicker) : impl_(std::make_unique<Impl>()), pid_(static_cast<int32_t>(getpid())) {
    if (!withTicker) return;
    // The thread captures this, so the manager must outlive it; the destructor joins the thread
    // for that reason.
    impl_->ticker = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(impl_->mu);
        for (;;) {
            // Counts from the previous deadline, not from the current time, so delays don't add
            // up: with deadlines at 1 s and 2 s, a tick that runs at 1.2 s is still followed by
            // one due at 2 s.
            next += std::chrono::seconds(1);
            // Returns the value of stop: false when the second has passed, true when the manager
            // is ending. The predicate keeps a spurious wakeup from causing an early tick.
            if (impl_->cv.wait_until(lock, next, [this] { return impl_->stop; })) return;
            Tick();
        }
    });
}

Manager::~Manager() {
    if (impl_->ticker.joinable()) {
        {
            // Setting stop under mu closes the gap between the thread's check of stop and its
            // sleep, in which a notification would be lost. The lock is released before the join
            // because the thread needs it to wake up.
            std::lock_guard lock(impl_->mu);
            impl_->stop = true;
        }
        impl_->cv.notify_all();
        impl_->ticker.join();
    }
}

void Manager::Tick() {
    // exchange reads and zeroes in one step, so bytes pushed meanwhile count in this tick or the
    // next and are not lost. If 100 bytes came since the last tick the rate becomes 100, and after
    // an idle second 0.
    uploadBlip_.store(uploadTemp_.exchange(0));
    downloadBlip_.store(downloadTemp_.exchange(0));
    proxyUploadBlip_.store(proxyUploadTemp_.exchange(0));
    proxyDownloadBlip_.store(proxyDownloadTemp_.exchange(0));
}

// tracker must not be null, since its key is read from it.
void Manager::Join(const TrackerPtr& tracker) {
    // The hook runs before the tracker is in the table, on the task that made it.
    if (auto hook = CurrentJoinHook()) (*hook)(tracker);
    impl_->connections.Store(keyOf(*tracker), std::weak_ptr<Tracker>(tracker));
}

void Manager::Leave(const Tracker& tracker) { impl_->connections.Delete(keyOf(tracker)); }

TrackerPtr Manager::Get(const std::string& id) {
    // Only the id's own text names it, as when the texts were the keys.
    std::optional<utils::UUID> uuid = utils::ParseUUID(id);
    // Formatting the parsed id again and comparing it with the input turns down other spellings of
    // the same bytes, such as upper case.
    if (!uuid || uuid->String() != id) return nullptr;
    auto [t, ok] = impl_->connections.Load(trackerKey{uuid->bytes});
    // An entry can outlast its tracker; lock() then gives null, the same answer as for an unknown
    // id.
    return ok ? t.lock() : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& fn) {
    // Range copies each chain before visiting it, so fn may remove entries.
    impl_->connections.Range([&](const trackerKey&, const std::weak_ptr<Tracker>& weak) {
        // The strong reference keeps the tracker alive while fn runs, even if fn closes it. An
        // entry whose tracker is gone is passed over and the walk goes on.
        TrackerPtr t = weak.lock();
        return t ? fn(t) : true;
    });
}

// Counts table entries, including one whose tracker has ended without leaving, so it can exceed
// the number Snapshot lists.
int64_t Manager::Count() { return impl_->connections.Size(); }

// Proxied bytes are added to both sets of counters, so the proxy figures are a part of the overall
// ones: 10 bytes proxied and 4 direct give an upload total of 14 and a proxy total of 10.
void Manager::Push(bool upload, int64_t n, bool proxied) {
    if (upload) {
        uploadTemp_.fetch_add(n, std::memory_order_relaxed);
        uploadTotal_.fetch_add(n, std::memory_order_relaxed);
        if (proxied) {
            proxyUploadTemp_.fetch_add(n, std::memory_order_relaxed);
            proxyUploadTotal_.fetch_add(n, std::memory_order_relaxed);
        }
    } else {
        downloadTemp_.fetch_add(n, std::memory_order_relaxed);
        downloadTotal_.fetch_add(n, std::memory_order_relaxed);
        if (proxied) {
            proxyDownloadTemp_.fetch_add(n, std::memory_order_relaxed);
            proxyDownloadTotal_.fetch_add(n, std::memory_order_relaxed);
        }
    }
}

void Manager::PushUploaded(std::string_view adapterName, int64_t n) {
    Push(true, n, adapterName != "DIRECT");
}
void Manager::PushDownloaded(std::string_view adapterName, int64_t n) {
    Push(false, n, adapterName != "DIRECT");
}

// The two loads are separate, so under traffic the pair need not belong to a single instant.
std::pair<int64_t, int64_t> Manager::Now() const { return {uploadBlip_.load(), downloadBlip_.load()}; }
std::pair<int64_t, int64_t> Manager::Total() const { return {uploadTotal_.load(), downloadTotal_.load()}; }

std::pair<int64_t, int64_t> Manager::NowTraffic(bool onlyProxy) const {
    if (onlyProxy) return {proxyUploadBlip_.load(), proxyDownloadBlip_.load()};
    return Now();
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool onlyProxy) const {
    if (onlyProxy) return {proxyUploadTotal_.load(), proxyDownloadTotal_.load()};
    return Total();
}

uint64_t Manager::Memory() {
    Result<memory::MemoryInfoStat> stat = memory::GetMemoryInfo(pid_);
    // If the query fails, the last good value is returned, or 0 if there has been none.
    if (stat) memory_.store(stat->RSS);
    return memory_.load();
}

// The records are shared, not copied, so their counters keep moving after the snapshot is taken,
// while the totals are fixed here. Memory is the value last stored by Memory(); it is not measured
// anew.
statistic::Snapshot Manager::Snapshot() {
    statistic::Snapshot s;
    Range([&](const TrackerPtr& t) {
        s.Connections.push_back(t->Info());
        return true;
    });
    s.UploadTotal = uploadTotal_.load();
    s.DownloadTotal = downloadTotal_.load();
    s.Memory = memory_.load();
    return s;
}

// Zeroes the counters one after another, not as a single step. The trackers' own records are left
// alone, so a connection's upload can exceed the total afterwards.
void Manager::ResetStatistic() {
    for (std::atomic<int64_t>* c : {&uploadTemp_, &uploadBlip_, &uploadTotal_, &downloadTemp_, &downloadBlip_,
                                    &downloadTotal_, &proxyUploadTemp_, &proxyUploadBlip_, &proxyUploadTotal_,
                                    &proxyDownloadTemp_, &proxyDownloadBlip_, &proxyDownloadTotal_}) {
        c->exchange(0);
    }
}

Manager& DefaultManager() {
    // Initialisation of a local static happens once, even if several threads make the first call
    // together.
    static Manager* m = new Manager(true);  // lives as long as the process; its ticker with it
    return *m;
}

}  // namespace core::statistic
