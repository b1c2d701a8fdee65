#pragma once

// Keeping a provider's content current. A vehicle knows where the content lives (a local file, or
// a URL with a local cache file) and reads it; a Fetcher owns one vehicle, loads the content at
// start (cache file, then the copy in the rule bundle, then the vehicle), parses it with its
// owner's parser, skips content whose MD5 has not changed, saves downloads to the cache file,
// refreshes on a timer (URL content) or when the file changes (file content), backs off after
// failures and hands every newly parsed value to its owner.
//
// Fetchers run on the loops: the refresh timer and the file-change reload are tasks of the loop
// that called Initial; file reads, hashing of large content and parsing go to the blocking pool.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/slowdown/slowdown.h"
#include "core/engine/constant/provider/provider.h"
#include "core/engine/rules/bundle/bundle.h"

namespace core::fswatch {
class Watcher;
}

namespace core::resource {

using constant::provider::ReadResult;
using constant::provider::Vehicle;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;
using runtime::ContextPtr;
using runtime::Task;
using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The general setting "etag-support" (on by default): conditional downloads with the ETag kept in
// the cache file.
void SetETagSupport(bool on);
bool ETagSupport();

// Writes the whole file, creating missing folders (0755). The bytes go to a temporary file in the
// same folder that is then renamed over path, so a write cut short (a crash, a full disk) leaves
// the previous content in place. Blocking.
Error safeWrite(const std::string& path, std::string_view buf);

class FileVehicle final : public Vehicle {
  public:
    explicit FileVehicle(std::string path) : path_(std::move(path)) {}
    std::string Path() const override { return path_; }
    std::string Proxy() const override { return {}; }
    // The whole file and its MD5; the context and the old hash are not used.
    Task<Result<ReadResult>> Read(ContextPtr ctx, utils::HashType oldHash) override;
    VehicleType Type() const override { return VehicleType::File; }
    std::string Url() const override { return "file://" + path_; }
    Task<Error> Write(std::string buf) override;

  private:
    std::string path_;
};

class HTTPVehicle final : public Vehicle {
  public:
    using InRead = std::function<void(const http::Response&)>;

    // sizeLimit: the most body bytes accepted; 0 or less for no limit. timeout bounds one whole
    // request, body included.
    HTTPVehicle(std::string url, std::string path, std::string proxy, http::Header header, Duration timeout,
                int64_t sizeLimit)
        : url_(std::move(url)),
          path_(std::move(path)),
          proxy_(std::move(proxy)),
          header_(std::move(header)),
          timeout_(timeout),
          sizeLimit_(sizeLimit) {}

    std::string Path() const override { return path_; }
    std::string Proxy() const override { return proxy_; }
    // Downloads the content: conditional on the stored ETag when oldHash is the hash it was stored
    // with (a 304 then gives no bytes and oldHash). Any status outside 200-299 is an error whose
    // text is the status line's code and reason ("404 Not Found"); a body beyond the size limit is
    // an error too, and nothing of it is kept.
    Task<Result<ReadResult>> Read(ContextPtr ctx, utils::HashType oldHash) override;
    VehicleType Type() const override { return VehicleType::HTTP; }
    std::string Url() const override { return url_; }
    Task<Error> Write(std::string buf) override;

    // Called with every response before its status is looked at. Set before the first Read.
    void SetInRead(InRead fn) { inRead_ = std::move(fn); }
    const http::Header& Header() const { return header_; }
    Duration Timeout() const { return timeout_; }
    int64_t SizeLimit() const { return sizeLimit_; }

  private:
    std::string url_;
    std::string path_;
    std::string proxy_;
    http::Header header_;
    Duration timeout_;
    int64_t sizeLimit_;
    InRead inRead_;
};

// A provider's "file" or "http" vehicle from its settings. Paths are home-relative and must stay in
// the home directory or the safe paths; an "http" vehicle without a path keeps its content in
// folder under the URL's hash. Other types give a null vehicle (the caller knows "inline").
struct VehicleSettings {
    std::string type, path, url, proxy;
    http::Header header;
    Duration timeout{};
    int64_t sizeLimit = 0;
    std::string folder;  // "rules", "proxies"
};
Result<constant::provider::VehiclePtr> NewVehicle(const VehicleSettings& settings);

// What a load gives: the newly parsed value, or same = true (and no value) when the content did not
// change.
struct Loaded {
    std::any value;  // holds the owner's content type
    bool same = false;
};

// One implementation for every content type: the parser and the update callback are typed where
// the fetcher is made (NewFetcher) and carried as std::any inside.
class Fetcher : public std::enable_shared_from_this<Fetcher> {
  public:
    using AnyParser = std::function<Result<std::any>(std::string_view)>;
    using AnyUpdate = std::function<void(const std::any&)>;

    Fetcher(std::string name, Duration interval, VehiclePtr vehicle, rules::bundle::BundleFile bundleFile,
            AnyParser parser, AnyUpdate onUpdate);
    ~Fetcher();
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;

    const std::string& Name() const { return name_; }
    const VehiclePtr& Vehicle() const { return vehicle_; }
    resource::VehicleType VehicleType() const { return vehicle_->Type(); }
    TimePoint UpdatedAt() const;

    // The first load and the start of refreshing; called once.
    Task<Result<Loaded>> Initial();
    // One refresh through the vehicle.
    Task<Result<Loaded>> Update();
    // Loads content handed in from outside and stores it in the vehicle's file.
    Task<Result<Loaded>> SideUpdate(std::string buf);
    // Ends refreshing and aborts a download in flight. A closed fetcher is not restarted.
    void Close();

    // The failure back-off (factor 2, no jitter, from min(interval, 10 s) up to the interval).
    slowdown::Backoff& Backoff() { return backoff_; }

  private:
    // ticket orders loads by when their fetch began (0: now); an older one than the last loaded
    // changes nothing.
    Task<Result<Loaded>> loadBuf(std::optional<std::string> buf, utils::HashType hash, bool updateFile,
                                 uint64_t ticket = 0);
    Error startPullLoop(bool force);
    static Task<void> pullLoop(std::shared_ptr<Fetcher> self, bool force);
    Task<void> updateWithLog();
    void fileChanged();
    static Task<void> reloadWhenQuiet(std::shared_ptr<Fetcher> self);
    void setUpdatedAt(TimePoint t);

    ContextPtr ctx_;
    runtime::CancelFunc ctxCancel_;
    const std::string name_;
    const VehiclePtr vehicle_;
    const rules::bundle::BundleFile bundleFile_;
    const AnyParser parser_;
    const Duration interval_;
    const AnyUpdate onUpdate_;

    mutable std::mutex mu_;  // guards updatedAt_, hash_, the tickets, watcher_; never held across an await
    TimePoint updatedAt_{};
    utils::HashType hash_;
    uint64_t tickets_ = 0;        // handed out as fetches begin
    uint64_t loadedTicket_ = 0;   // the fetch whose content is loaded
    std::unique_ptr<fswatch::Watcher> watcher_;

    runtime::AsyncMutex loadBufMutex_;  // serialises loading: parser, cache-file write, onUpdate
    slowdown::Backoff backoff_;

    // File content: the change that the pending reload waits to be quiet after.
    runtime::Loop* home_ = nullptr;       // set by startPullLoop, before the watcher starts
    std::atomic<int64_t> lastChange_{0};  // steady-clock nanoseconds
    std::atomic<bool> reloadPending_{false};
};
using FetcherPtr = std::shared_ptr<Fetcher>;

template <class V>
using Parser = std::function<Result<V>(std::string_view)>;

// A fetcher of content of type V; nothing is read or started until Initial.
template <class V>
FetcherPtr NewFetcher(std::string name, Duration interval, VehiclePtr vehicle,
                      rules::bundle::BundleFile bundleFile, Parser<V> parser,
                      std::function<void(V)> onUpdate) {
    Fetcher::AnyParser anyParser = [parser = std::move(parser)](std::string_view buf) -> Result<std::any> {
        Result<V> v = parser(buf);
        if (!v) return v.Err();
        return std::any(std::move(*v));
    };
    Fetcher::AnyUpdate anyUpdate;
    if (onUpdate)
        anyUpdate = [onUpdate = std::move(onUpdate)](const std::any& v) { onUpdate(std::any_cast<V>(v)); };
    return std::make_shared<Fetcher>(std::move(name), interval, std::move(vehicle), std::move(bundleFile),
                                     std::move(anyParser), std::move(anyUpdate));
}

}  // namespace core::resource
