/*
 * Builds rule providers from configuration and answers matching, counting and listing calls from
 * their current strategy. For a fetched set, the fetcher runs the parser on new content and passes
 * the result to the update callback, which swaps it into the shared baseProvider and then tells
 * the tunnel. Readers load that strategy atomically, so a reload never changes the object they are
 * using. An inline set is parsed once at construction and has no fetcher.
 */
#include "core/engine/rules/provider/rule_provider.h"

#include <algorithm>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/rules/provider/rule_set.h"

namespace core::rules::provider {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(20);
// 100 years is 3,153,600,000 seconds, or about 3.15e18 nanoseconds, which fits a signed 64-bit
// count (about 9.22e18).
constexpr int64_t kMaxIntervalSeconds = int64_t{100} * 365 * 24 * 3600;

using SysClock = std::chrono::system_clock;

// The tick of system_clock differs between platforms, so times are brought to nanoseconds before
// being kept as a plain integer.
int64_t ToNanos(SysClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The JSON form shared by both kinds, keys in their fixed order.
std::string ProviderJSON(RuleBehavior behavior, std::string_view format, const std::string& name,
                         size_t count, VehicleType vehicleType, SysClock::time_point updatedAt,
                         const std::vector<std::string>* payload) {
    std::string out = "{\"behavior\":";
    gofmt::AppendJSONString(out, constant::provider::String(behavior));
    out += ",\"format\":";
    gofmt::AppendJSONString(out, format);
    out += ",\"name\":";
    gofmt::AppendJSONString(out, name);
    out += ",\"ruleCount\":" + std::to_string(count) + ",\"type\":";
    gofmt::AppendJSONString(out, constant::provider::String(ProviderType::Rule));
    out += ",\"vehicleType\":";
    gofmt::AppendJSONString(out, constant::provider::String(vehicleType));
    out += ",\"updatedAt\":";
    // Never loaded: the zero time, as the listing has always shown it.
    gofmt::AppendJSONString(out, updatedAt == SysClock::time_point{}
                                     ? std::string("0001-01-01T00:00:00Z")
                                     : gofmt::FormatRFC3339Nano(updatedAt, gofmt::Zone::Local()));
    // A null pointer and an empty list both leave the key out altogether; no empty array is
    // written.
    if (payload && !payload->empty()) {
        out += ",\"payload\":[";
        for (size_t i = 0; i < payload->size(); ++i) {
            if (i) out += ',';
            gofmt::AppendJSONString(out, (*payload)[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

size_t CountOf(const RuleStrategyPtr& s) {
    // A negative count is raised to 0 first, since the cast to size_t would turn it into a huge
    // number.
    return s ? static_cast<size_t>(std::max<int64_t>(s->Count(), 0)) : 0;
}

bool MatchOf(const RuleStrategyPtr& s, constant::Metadata& metadata,
             const constant::RuleMatchHelper& helper) {
    return s && s->Match(metadata, helper);
}

}  // namespace

RuleSetProvider::~RuleSetProvider() {
    // The fetcher is attached after construction by NewRuleSetProvider, so it can still be null
    // here if building one fails midway.
    if (fetcher_) fetcher_->Close();
}

size_t RuleSetProvider::Count() const { return CountOf(base_->strategy.load()); }

bool RuleSetProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
    // The loaded reference lives until the call returns, so a strategy replaced during a match is
    // not destroyed under it.
    return MatchOf(base_->strategy.load(), metadata, helper);
}

Task<Error> RuleSetProvider::Initial() {
    auto r = co_await fetcher_->Initial();
    // Only the error is passed on; the loaded strategy reaches base_ through the update callback,
    // not through this result.
    co_return r.Err();
}

Task<Error> RuleSetProvider::Update() {
    auto r = co_await fetcher_->Update();
    co_return r.Err();
}

// The content is taken by value so that the coroutine owns it while suspended.
Task<Error> RuleSetProvider::SideUpdate(std::string buf) {
    auto r = co_await fetcher_->SideUpdate(std::move(buf));
    co_return r.Err();
}

std::string RuleSetProvider::MarshalJSON() const {
    // The null payload means that starting lines from the configuration are not listed for a
    // fetched set.
    return ProviderJSON(Behavior(), constant::provider::String(format_), Name(), Count(), VehicleType(),
                        fetcher_->UpdatedAt(), nullptr);
}

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               RuleStrategyPtr strategy)
    : base_(behavior, std::move(strategy)),
      name_(std::move(name)),
      updateAt_(ToNanos(SysClock::now())),
      payload_(std::move(payload)) {}

size_t InlineProvider::Count() const { return CountOf(base_.strategy.load()); }

bool InlineProvider::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
    return MatchOf(base_.strategy.load(), metadata, helper);
}

Task<Error> InlineProvider::Initial() { co_return Error(); }

Task<Error> InlineProvider::Update() {
    updateAt_.store(ToNanos(SysClock::now()));
    co_return Error();
}

std::string InlineProvider::MarshalJSON() const {
    SysClock::time_point at{
        std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(updateAt_.load()))};
    // The payload is listed as written, while Count comes from the strategy. For ['DOMAIN,b.c',
    // ''] the listing has two payload entries but a rule count of 1, because empty lines are not
    // inserted.
    return ProviderJSON(Behavior(), "", name_, Count(), VehicleType(), at, &payload_);
}

RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                   bundle::BundleFile bundleFile, common::ParseRuleFunc parse,
                                   std::vector<std::string> payload) {
    // Without starting lines this stays an empty strategy, which keeps the pointer in baseProvider
    // non-null before the first load.
    RuleStrategyPtr start = NewStrategy(behavior, parse);
    if (!payload.empty()) start = rulesParseInline(payload, start);
    auto base = std::make_shared<baseProvider>(behavior, std::move(start));

    resource::Parser<RuleStrategyPtr> parser = [behavior, format, parse](std::string_view buf) {
        // Each load fills a strategy of its own, so content that fails to parse leaves the one in
        // use untouched.
        return rulesParse(buf, NewStrategy(behavior, parse), format);
    };
    // Holds the content, not the handle, so that the handle's release can close the fetcher.
    std::function<void(RuleStrategyPtr)> onUpdate =
        [weakBase = std::weak_ptr<baseProvider>(base)](RuleStrategyPtr strategy) {
            auto b = weakBase.lock();
            if (!b) return;
            // Stored before the callback is emitted, so handlers that query the provider see the
            // new content. If the handle is already gone, self is empty and nothing is emitted.
            b->strategy.store(std::move(strategy));
            auto self = b->self.lock();
            auto tunnel = GetTunnel();
            if (self && tunnel) tunnel->RuleUpdateCallback().Emit(self);
        };

    auto provider = std::make_shared<RuleSetProvider>(base, format);
    provider->fetcher_ =
        resource::NewFetcher<RuleStrategyPtr>(std::move(name), interval, std::move(vehicle),
                                              std::move(bundleFile), std::move(parser), std::move(onUpdate));
    // Has to be set before the provider is handed out: a load without it would swap the content
    // but notify nobody. Being weak, it does not form an ownership cycle with the provider's
    // base_.
    base->self = provider;
    return provider;
}

RuleProviderPtr NewInlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                  common::ParseRuleFunc parse) {
    // The lines are parsed before the payload is moved into the provider below; the other order
    // would parse an emptied list.
    RuleStrategyPtr strategy = rulesParseInline(payload, NewStrategy(behavior, std::move(parse)));
    return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload),
                                            std::move(strategy));
}

Result<RuleProviderPtr> ParseRuleProvider(std::string name, const yaml::Mapping& mapping,
                                          common::ParseRuleFunc parse,
                                          const BundleFileFactory& bundleFactory) {
    structure::Decoder decoder({"provider", true, nullptr});
    ruleProviderSchema schema;
    if (Error err = decoder.Decode(mapping, &schema)) return err;
    // Behaviour and format are checked ahead of the vehicle, so an inline entry with an unknown
    // format is refused too, although its lines do not use the format.
    auto behavior = constant::provider::ParseBehavior(schema.Behavior);
    if (!behavior) return behavior.Err();
    auto format = constant::provider::ParseRuleFormat(schema.Format);
    if (!format) return format.Err();

    auto vehicle = resource::NewVehicle({schema.Type, schema.Path, schema.URL, schema.Proxy,
                                         schema.Header.value_or(http::Header{}), kDownloadTimeout,
                                         schema.SizeLimit, "rules"});
    if (!vehicle) return vehicle.Err();
    // A null vehicle without an error means that the type has no vehicle. That is expected for
    // "inline" and an error for other types.
    if (!*vehicle) {
        if (schema.Type != "inline") return gofmt::Errorf("unsupported vehicle type: %s", schema.Type);
        return NewInlineProvider(std::move(name), *behavior, std::move(schema.Payload), std::move(parse));
    }
    // Without a factory the provider simply gets no bundle file.
    bundle::BundleFile bundleFile = bundleFactory ? bundleFactory(schema.PathInBundle) : nullptr;
    // Bounded so that the interval fits the clock's nanoseconds; nobody waits a century anyway.
    const int64_t interval = std::min<int64_t>(schema.Interval, kMaxIntervalSeconds);
    return NewRuleSetProvider(std::move(name), *behavior, *format, std::chrono::seconds(interval),
                              std::move(*vehicle), std::move(bundleFile), std::move(parse),
                              std::move(schema.Payload));
}

}  // namespace core::rules::provider
