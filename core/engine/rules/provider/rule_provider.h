#pragma once

// Rule providers: the named rule sets of the configuration's "rule-providers" mapping. A fetched
// rule set keeps its content current through a resource fetcher (a file watched for changes, or a
// URL refreshed on a timer); an inline rule set holds the lines written in the configuration.
//
// Matching runs on many threads while a reload replaces the content: the current strategy is an
// atomic reference, taken once per call and never changed once published.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/component/resource/resource.h"
#include "core/engine/constant/provider/provider.h"
#include "core/engine/rules/bundle/bundle.h"
#include "core/engine/rules/common/base.h"
#include "core/engine/rules/provider/strategy.h"

namespace core::rules::provider {

using constant::provider::ProviderType;
using constant::provider::RuleProviderPtr;
using constant::provider::VehicleType;
using runtime::Task;

// The settings of one rule provider, as the configuration gives them.
struct ruleProviderSchema {
    std::string Type;      // "file", "http" or "inline"
    std::string Behavior;  // "domain", "ipcidr" or "classical"
    std::string Path;
    std::string URL;
    std::string Proxy;
    std::string Format;
    int64_t Interval = 0;   // seconds
    int64_t SizeLimit = 0;  // bytes
    std::vector<std::string> Payload;
    std::optional<std::map<std::string, std::vector<std::string>>> Header;
    std::string PathInBundle;
};
ZV_RECORD(ruleProviderSchema,
          ZV_FIELD(Type, "provider:type") ZV_FIELD(Behavior, "provider:behavior,omitempty")
              ZV_FIELD(Path, "provider:path,omitempty") ZV_FIELD(URL, "provider:url,omitempty")
                  ZV_FIELD(Proxy, "provider:proxy,omitempty") ZV_FIELD(Format, "provider:format,omitempty")
                      ZV_FIELD(Interval, "provider:interval,omitempty")
                          ZV_FIELD(SizeLimit, "provider:size-limit,omitempty")
                              ZV_FIELD(Payload, "provider:payload,omitempty")
                                  ZV_FIELD(Header, "provider:header,omitempty")
                                      ZV_FIELD(PathInBundle, "provider:path-in-bundle,omitempty"))

// The current content of a rule set, shared by the provider and its fetcher's update callback.
struct baseProvider {
    baseProvider(RuleBehavior behavior, RuleStrategyPtr strategy)
        : behavior(behavior), strategy(std::move(strategy)) {}
    const RuleBehavior behavior;
    std::atomic<RuleStrategyPtr> strategy;  // replaced whole; never null
    // The handle, named on the tunnel's rule-update callbacks; set once before any load.
    std::weak_ptr<constant::provider::RuleProvider> self;
};

// A rule set loaded from a file or a URL. Releasing the last handle closes the fetcher.
class RuleSetProvider final : public constant::provider::RuleProvider {
  public:
    RuleSetProvider(std::shared_ptr<baseProvider> base, RuleFormat format)
        : base_(std::move(base)), format_(format) {}
    ~RuleSetProvider() override;

    RuleBehavior Behavior() const override { return base_->behavior; }
    size_t Count() const override;
    Task<Error> Initial() override;
    bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
    std::string Name() const override { return fetcher_->Name(); }
    std::any Strategy() const override { return base_->strategy.load(); }
    ProviderType Type() const override { return ProviderType::Rule; }
    Task<Error> Update() override;
    constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }

    // Content handed in from outside (the app's side-loading).
    Task<Error> SideUpdate(std::string buf);
    RuleFormat Format() const { return format_; }
    const resource::FetcherPtr& Fetcher() const { return fetcher_; }
    // The JSON form of the control API's listing.
    std::string MarshalJSON() const;

  private:
    friend RuleProviderPtr NewRuleSetProvider(std::string, RuleBehavior, RuleFormat, std::chrono::nanoseconds,
                                              constant::provider::VehiclePtr, bundle::BundleFile,
                                              common::ParseRuleFunc, std::vector<std::string>);
    std::shared_ptr<baseProvider> base_;
    resource::FetcherPtr fetcher_;
    RuleFormat format_;
};

// A rule set of lines written in the configuration; its content never changes.
class InlineProvider final : public constant::provider::RuleProvider {
  public:
    InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                   RuleStrategyPtr strategy);

    RuleBehavior Behavior() const override { return base_.behavior; }
    size_t Count() const override;
    Task<Error> Initial() override;
    bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
    std::string Name() const override { return name_; }
    std::any Strategy() const override { return base_.strategy.load(); }
    ProviderType Type() const override { return ProviderType::Rule; }
    // Only refreshes the update time.
    Task<Error> Update() override;
    constant::provider::VehicleType VehicleType() const override {
        return constant::provider::VehicleType::Inline;
    }

    std::string MarshalJSON() const;
    const std::vector<std::string>& Payload() const { return payload_; }

  private:
    baseProvider base_;
    std::string name_;
    std::atomic<int64_t> updateAt_;  // system-clock nanoseconds
    std::vector<std::string> payload_;
};

// Opens the rule bundle's copy of an entry; none for an empty entry path.
using BundleFileFactory = std::function<bundle::BundleFile(std::string pathInBundle)>;

// One provider of the "rule-providers" mapping. Errors: the decoder's, "unsupported behavior type:
// %s", "unsupported format type: %s", the not-safe-path error, "unsupported vehicle type: %s".
Result<RuleProviderPtr> ParseRuleProvider(std::string name, const yaml::Mapping& mapping,
                                          common::ParseRuleFunc parse,
                                          const BundleFileFactory& bundleFactory);

// A fetched rule set; it matches the starting payload (or nothing) until the first load.
RuleProviderPtr NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                   std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                   bundle::BundleFile bundleFile, common::ParseRuleFunc parse,
                                   std::vector<std::string> payload);

RuleProviderPtr NewInlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                                  common::ParseRuleFunc parse);

}  // namespace core::rules::provider
