#include "core/engine/adapter/provider/override.h"

#include "core/engine/common/gofmt/gofmt.h"

namespace core::adapter::provider {

Error overrideSchema::Apply(yaml::Mapping& mapping) const {
    overrideBudget budget = overrideBudget::ForMapping();
    return Apply(mapping, budget);
}

bool overrideSchema::Empty() const {
    return !TFO && !MPTcp && !UDP && !UDPOverTCP && !Up && !Down && !DialerProxy && !SkipCertVerify &&
           !NameCertVerify && !Interface && !RoutingMark && !IPVersion && !AdditionalPrefix &&
           !AdditionalSuffix && !ProxyName && !OverrideExprs;
}

Error overrideSchema::Apply(yaml::Mapping& mapping, overrideBudget& budget) const {
    auto set = [&](const char* key, const auto& field) {
        if (field) mapping.Set(key, yaml::Value(*field));
    };
    set("tfo", TFO);
    set("mptcp", MPTcp);
    set("udp", UDP);
    set("udp-over-tcp", UDPOverTCP);
    set("up", Up);
    set("down", Down);
    set("dialer-proxy", DialerProxy);
    set("skip-cert-verify", SkipCertVerify);
    set("name-cert-verify", NameCertVerify);
    set("interface-name", Interface);
    set("routing-mark", RoutingMark);
    set("ip-version", IPVersion);
    auto name = [&]() -> std::string {
        const yaml::Value* v = mapping.Find("name");
        return v ? v->AsString() : std::string();
    };
    if (ProxyName) {
        for (const overrideProxyNameSchema& rule : *ProxyName) {
            auto renamed = rule.Pattern.Replace(name(), rule.Target);
            if (!renamed) return gofmt::Errorf("proxy name replace error: %w", renamed.Err());
            mapping.Set("name", yaml::Value(std::move(*renamed)));
        }
    }
    if (AdditionalPrefix) mapping.Set("name", yaml::Value(*AdditionalPrefix + name()));
    if (AdditionalSuffix) mapping.Set("name", yaml::Value(name() + *AdditionalSuffix));
    if (OverrideExprs) {
        for (std::size_t i = 0; i < OverrideExprs->size(); i++) {
            const OverrideExpr& expr = (*OverrideExprs)[i];
            if (Error err = expr.Apply(mapping, budget)) {
                return gofmt::Errorf("override-expr[%d] %q: %w", i, expr.String(), err);
            }
        }
    }
    return Error();
}

Error overridePass::Apply(std::size_t index, yaml::Mapping& mapping) {
    if (Error err = schema_.Apply(mapping, budget_))
        return gofmt::Errorf("proxy %d override error: %w", index, err);
    return Error();
}

Error ApplyOverride(const overrideSchema& schema, std::vector<yaml::Mapping>& mappings) {
    overridePass pass(schema);
    for (std::size_t i = 0; i < mappings.size(); i++) {
        if (Error err = pass.Apply(i, mappings[i])) return err;
    }
    return Error();
}

}  // namespace core::adapter::provider
