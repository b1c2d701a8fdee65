#pragma once

// Proxies for the tests of health checks and providers: a URL test takes a set time (ended early by
// its context) and is counted per URL, with the number in flight.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/constant/proxy.h"

namespace core::adapter::provider {

struct TestCounter {
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::mutex mu;  // guards perURL
    std::map<std::string, int> perURL;

    int Count(const std::string& url) {
        std::lock_guard lock(mu);
        return perURL[url];
    }
    int Total() {
        std::lock_guard lock(mu);
        int n = 0;
        for (const auto& [url, c] : perURL) n += c;
        return n;
    }
};

class FakeProxy final : public constant::Proxy {
  public:
    FakeProxy(std::string name, std::shared_ptr<TestCounter> counter, std::chrono::milliseconds delay,
              constant::AdapterType type = constant::AdapterType::Direct)
        : name_(std::move(name)), counter_(std::move(counter)), delay_(delay), type_(type) {}

    std::string Addr() const override { return {}; }
    Error Close() override { return {}; }
    runtime::Task<Result<constant::ConnPtr>> DialContext(constant::ContextPtr,
                                                         constant::MetadataPtr) override {
        co_return errors::New("not dialled here");
    }
    bool IsL3Protocol(const constant::Metadata&) const override { return false; }
    runtime::Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::ContextPtr,
                                                                       constant::MetadataPtr) override {
        co_return errors::New("not dialled here");
    }
    Result<nlohmann::ordered_json> MarshalJSON() const override {
        return nlohmann::ordered_json{{"name", name_}, {"type", std::string(constant::String(type_))}};
    }
    std::string Name() const override { return name_; }
    constant::ProxyInfo ProxyInfo() const override { return {}; }
    bool SupportUDP() const override { return false; }
    bool SupportUOT() const override { return false; }
    constant::AdapterType Type() const override { return type_; }
    constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
    constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
    bool AliveForTestUrl(const std::string& url) const override {
        std::lock_guard lock(mu_);
        auto it = alive_.find(url);
        return it != alive_.end() && it->second;
    }
    std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
    std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
    uint16_t LastDelayForTestUrl(const std::string& url) const override {
        return AliveForTestUrl(url) ? 1 : 0xFFFF;
    }
    runtime::Task<Result<uint16_t>> URLTest(constant::ContextPtr ctx, std::string url,
                                            utils::IntRanges<uint16_t>) override {
        {
            std::lock_guard lock(counter_->mu);
            counter_->perURL[url]++;
        }
        int now = ++counter_->inFlight;
        for (int seen = counter_->maxInFlight.load();
             now > seen && !counter_->maxInFlight.compare_exchange_weak(seen, now);) {
        }
        Error err = co_await runtime::Sleep(ctx, delay_);
        --counter_->inFlight;
        {
            std::lock_guard lock(mu_);
            alive_[url] = !err;
        }
        if (err) co_return err;
        co_return uint16_t{1};
    }

  private:
    std::string name_;
    std::shared_ptr<TestCounter> counter_;
    std::chrono::milliseconds delay_;
    constant::AdapterType type_;
    mutable std::mutex mu_;  // guards alive_
    std::map<std::string, bool> alive_;
};

inline std::vector<constant::ProxyPtr> FakeProxies(int n, const std::shared_ptr<TestCounter>& counter,
                                                   std::chrono::milliseconds delay) {
    std::vector<constant::ProxyPtr> out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i), counter, delay));
    return out;
}

}  // namespace core::adapter::provider
