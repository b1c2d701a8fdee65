#include <algorithm>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"

namespace core::tunnel {

const std::vector<constant::RulePtr>& getRules(const Config& config, const constant::Metadata& metadata) {
    auto it = config.subRules->find(metadata.SpecialRules);
    if (it != config.subRules->end()) {
        log::Debugln("[Rule] use %s rules", metadata.SpecialRules);
        return it->second;
    }
    log::Debugln("[Rule] use default rules");
    return *config.rules;
}

namespace {

enum class walkStep { next, take, rematch };

// Follows the chain from the found proxy: a pass adapter skips the rule, a rematch adapter restarts
// the walk.
walkStep followChain(const constant::ProxyPtr& found, const constant::Metadata& metadata,
                     constant::ProxyPtr& rematch) {
    constant::ProxyPtr adapter = found;
    for (int depth = 0; adapter && depth < 64; ++depth) {
        constant::AdapterType type = adapter->Type();
        if (type == constant::AdapterType::Pass) {
            log::Debugln("%s match Pass rule", adapter->Name());
            return walkStep::next;
        }
        if (type == constant::AdapterType::Rematch) {
            log::Debugln("%s match Rematch rule", adapter->Name());
            rematch = adapter;
            return walkStep::rematch;
        }
        adapter = adapter->Unwrap(metadata, false);
    }
    if (metadata.NetWork == constant::NetWork::UDP && !found->SupportUDP()) {
        log::Debugln("%s UDP is not supported", found->Name());
        return walkStep::next;
    }
    return walkStep::take;
}

}  // namespace

Task<Choice> match(const Config& config, constant::MetadataPtr metadata, constant::RuleMatchHelper helper,
                   Lookups& lookups) {
    std::vector<std::string> followed;
    for (;;) {
        const std::vector<constant::RulePtr>& rules = getRules(config, *metadata);
        constant::ProxyPtr rematch;
        constant::RulePtr rematchRule;
        int asked = 0;
        for (size_t i = 0; i < rules.size() && !rematch;) {
            const constant::RulePtr& rule = rules[i];
            constant::MatchResult r = rule->Match(*metadata, helper);
            // Each look-up runs once per connection, so a rule defers at most twice.
            if (lookups.deferred && ++asked <= 2) {
                // The rule wanted a look-up that needs I/O: do it here and ask the rule again.
                co_await runLookups(*metadata, lookups);
                continue;
            }
            lookups.deferred = false;
            asked = 0;
            ++i;
            if (!r.matched) continue;
            auto it = config.proxies->find(r.adapter);
            if (it == config.proxies->end()) continue;
            switch (followChain(it->second, *metadata, rematch)) {
                case walkStep::next:
                    break;
                case walkStep::take:
                    co_return Choice{it->second, rule, Error()};
                case walkStep::rematch:
                    rematchRule = rule;
                    break;
            }
        }
        if (!rematch) break;

        std::string name = rematch->Name();
        const constant::ProxyPtr& asProxy = rematch;
        if (std::find(followed.begin(), followed.end(), name) != followed.end()) {
            log::Warnln("[Rule] rematch cycle detected on %s", name);
            co_return Choice{asProxy, rematchRule, Error()};
        }
        followed.push_back(name);
        Result<constant::ConnPtr> c = co_await rematch->DialContext(runtime::Context::Background(), metadata);
        if (!c) {
            log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", name, c.Err().Message());
            co_return Choice{asProxy, rematchRule, Error()};
        }
        (void)(*c)->Close();
        log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%s sub-rule=%s", name,
                     gofmt::Quote(metadata->RematchName), gofmt::Quote(metadata->SpecialRules));
    }
    auto direct = config.proxies->find("DIRECT");
    if (direct == config.proxies->end())
        co_return Choice{nullptr, nullptr, errors::New("proxy DIRECT not found")};
    co_return Choice{direct->second, nullptr, Error()};
}

}  // namespace core::tunnel
