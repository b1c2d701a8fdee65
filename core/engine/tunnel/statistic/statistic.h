#pragma once

// The live table of tracked outbound connections and the core's traffic counters: totals, per-second
// rates (folded by a 1 s ticker) and the same pair for proxied traffic only. Trackers wrap every
// outbound connection and count each read and write into their own record and, for the tunnel's
// connections, into the manager.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/conn.h"
#include "core/engine/constant/rule.h"

namespace core::statistic {

// One tracked connection. The counters are read when the record is written as JSON, so a record sent
// later shows later totals.
struct TrackerInfo {
    utils::UUID UUID;
    constant::MetadataPtr Metadata;  // shared with the tunnel, not copied
    std::atomic<int64_t> UploadTotal{0};
    std::atomic<int64_t> DownloadTotal{0};
    std::chrono::system_clock::time_point Start;
    constant::Chain Chain;
    std::optional<constant::Chain> ProviderChain;  // null in JSON when the connection reported none
    std::string Rule;
    std::string RulePayload;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// {"id", "metadata", "upload", "download", "start", "chains", "providerChains", "rule", "rulePayload"}
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info);
void to_json(nlohmann::ordered_json& j, const TrackerInfoPtr& info);

class Tracker {
  public:
    virtual ~Tracker() = default;
    virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
    virtual constant::Chain Chains() const = 0;
    virtual Error Close() = 0;
    virtual std::string ID() const = 0;
    virtual TrackerInfoPtr Info() const = 0;
    virtual constant::Chain ProviderChains() const = 0;
    virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
    int64_t DownloadTotal = 0;
    int64_t UploadTotal = 0;
    std::vector<TrackerInfoPtr> Connections;  // null in JSON when empty
    uint64_t Memory = 0;
};
void to_json(nlohmann::ordered_json& j, const Snapshot& s);
// The text MarshalJSON makes of the to_json documents, written straight into out: a listing of
// thousands of connections costs no document tree.
void AppendJSON(std::string& out, const TrackerInfoPtr& info);
void AppendJSON(std::string& out, const Snapshot& s);

class Manager {
  public:
    // withTicker starts the 1 s tick thread (the process-wide manager has one; tests tick by hand).
    explicit Manager(bool withTicker = false);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Lists the tracker until Leave or its end: the table holds it weakly, its users keep it.
    void Join(const TrackerPtr& tracker);
    void Leave(const Tracker& tracker);
    TrackerPtr Get(const std::string& id);
    // fn may close trackers (and so remove them) while the walk goes on.
    void Range(const std::function<bool(const TrackerPtr&)>& fn);
    // Counted as proxied unless the adapter name is exactly "DIRECT".
    void PushUploaded(std::string_view adapterName, int64_t n);
    void PushDownloaded(std::string_view adapterName, int64_t n);
    // The same with the proxied test already made (trackers make it once).
    void Push(bool upload, int64_t n, bool proxied);
    std::pair<int64_t, int64_t> Now() const;
    std::pair<int64_t, int64_t> Total() const;
    std::pair<int64_t, int64_t> NowTraffic(bool onlyProxy) const;
    std::pair<int64_t, int64_t> TotalTraffic(bool onlyProxy) const;
    uint64_t Memory();
    statistic::Snapshot Snapshot();
    void ResetStatistic();
    int64_t Count();

    // One tick of the rate ticker: each Temp counter moves into its Blip.
    void Tick();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<int64_t> uploadTemp_{0}, downloadTemp_{0}, uploadBlip_{0}, downloadBlip_{0}, uploadTotal_{0},
        downloadTotal_{0};
    std::atomic<int64_t> proxyUploadTemp_{0}, proxyDownloadTemp_{0}, proxyUploadBlip_{0},
        proxyDownloadBlip_{0}, proxyUploadTotal_{0}, proxyDownloadTotal_{0};
    int32_t pid_ = 0;
    std::atomic<uint64_t> memory_{0};
};

// The process-wide manager, made with its ticker on first use and never destroyed.
Manager& DefaultManager();

// Told of each new tracker before it enters the table; must not block. Empty until set.
using JoinHookFunc = std::function<void(const TrackerPtr&)>;
void SetJoinHook(JoinHookFunc hook);

// Wraps an outbound stream; the caller uses the result in place of conn. uploadTotal counts bytes
// already written to conn before wrapping it.
constant::ConnPtr NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal,
                                bool pushToManager);
constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                      constant::MetadataPtr metadata, const constant::RulePtr& rule,
                                      int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

// The tracker behind a connection that NewTCPTracker or NewUDPTracker made; null for any other.
TrackerPtr AsTracker(const constant::ConnPtr& conn);
TrackerPtr AsTracker(const constant::PacketConnPtr& conn);

}  // namespace core::statistic
