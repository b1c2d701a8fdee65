// Proxies and groups, proxy and rule-set providers, and rules: the routes over the tunnel's own
// tables.

#include <charconv>
#include <limits>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/constant/rule_type.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/rules/provider/rule_provider.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::route {

namespace {

namespace og = adapter::outboundgroup;

template <class T>
std::optional<T> parseInt(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

Task<void> storeSelected(std::string group, std::string selected) {
    auto work = [group, selected] { cachefile::Cache().SetSelected(group, selected); };
    co_await runtime::Blocking(std::move(work));
}

bool isSelector(const constant::ProxyPtr& p) { return p->Type() == constant::AdapterType::Selector; }

og::SelectAble* selectable(const constant::ProxyPtr& p) {
    auto adapter = p->Adapter();
    return dynamic_cast<og::SelectAble*>(adapter.get());
}

og::ProxyGroup* group(const constant::ProxyPtr& p) {
    auto adapter = p->Adapter();
    return dynamic_cast<og::ProxyGroup*>(adapter.get());
}

Task<void> proxyJSON(ResponseWriter& w, const constant::ProxyPtr& p) {
    Result<json> j = p->MarshalJSON();
    if (!j) {
        co_await renderText(w, 500, j.Err().Message());
        co_return;
    }
    co_await renderJSON(w, 200, *j);
}

// parseProxyName, then findProxyByName over the tunnel's proxy table.
Handler withProxy(Handler next) {
    return [next](Request& r, ResponseWriter& w) -> Task<void> {
        r.proxyName = getEscapeParam(r, "name");
        auto all = tunnel::Proxies();
        auto it = all ? all->find(r.proxyName) : decltype(all->end()){};
        if (!all || it == all->end() || !it->second) {
            co_await renderError(w, 404, ErrNotFound);
            co_return;
        }
        r.proxy = it->second;
        co_await next(r, w);
    };
}

// Written straight into the answer, as the connection listing is: no document of thousands of
// proxies to build, encode and free.
Result<std::string> proxiesText() {
    std::string text = "{\"proxies\":{";
    auto all = tunnel::Proxies();
    if (all) {
        text.reserve(all->size() * 512);
        bool first = true;
        for (const auto& [name, p] : *all) {
            if (!p) continue;
            if (!first) text += ',';
            first = false;
            gofmt::AppendJSONString(text, name);
            text += ':';
            if (auto* proxy = dynamic_cast<const adapter::Proxy*>(p.get())) {
                if (Error err = proxy->AppendJSON(text)) return err;
                continue;
            }
            Result<json> j = p->MarshalJSON();
            if (!j) return j.Err();
            Result<std::string> one = gofmt::MarshalJSON(*j);
            if (!one) return one.Err();
            text += *one;
        }
    }
    text += "}}\n";
    return text;
}

Task<void> getProxies(Request&, ResponseWriter& w) { co_await renderJSONTextOffLoop(w, proxiesText); }

Task<void> getProxy(Request& r, ResponseWriter& w) { co_await proxyJSON(w, r.proxy); }

Task<void> getProxyDelay(Request& r, ResponseWriter& w) {
    std::string url = r.QueryValue("url");
    auto timeout = parseInt<int16_t>(r.QueryValue("timeout"));
    auto expected = utils::NewUnsignedRanges<uint16_t>(r.QueryValue("expected"));
    if (!timeout || !expected) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    auto limit = std::chrono::milliseconds(*timeout);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The test runs on its own time limit, whether or not the client stays.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), limit);
    Result<uint16_t> delay = co_await r.proxy->URLTest(ctx, url, *expected);
    cancel();
    if (std::chrono::steady_clock::now() >= deadline) {
        co_await renderError(w, 504, ErrTimeout);
        co_return;
    }
    if (!delay || *delay == 0) {
        co_await renderError(w, 503, "An error occurred in the delay test");
        co_return;
    }
    {
        json answer = json{{"delay", *delay}};
        co_await renderJSON(w, 200, answer);
    }
}

Task<void> updateProxy(Request& r, ResponseWriter& w) {
    Result<json> body = decodeBody(r);
    const json* name = body ? lookupKey(*body, "name") : nullptr;
    if (!body || !body->is_object() || (name && !name->is_string() && !name->is_null())) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    std::string member = name && name->is_string() ? name->get<std::string>() : std::string();
    if (!selectable(r.proxy)) {
        co_await renderError(w, 400, "Must be a Selector");
        co_return;
    }
    constant::ProxyPtr proxy = r.proxy;
    // A fallback group may test the member first: off the loops.
    auto set = [proxy, member] { return selectable(proxy)->Set(member); };
    Error err = co_await runtime::Blocking(std::move(set));
    if (err) {
        co_await renderError(w, 400, "Selector update error: " + err.Message());
        co_return;
    }
    co_await storeSelected(proxy->Name(), member);
    co_await renderNoContent(w);
}

// A URL-test or fallback group goes back to choosing by itself.
Task<bool> unfix(const constant::ProxyPtr& p) {
    og::SelectAble* sel = selectable(p);
    if (!sel || isSelector(p)) co_return false;
    sel->ForceSet("");
    co_await storeSelected(p->Name(), "");
    co_return true;
}

Task<void> unfixedProxy(Request& r, ResponseWriter& w) {
    bool unfixed = co_await unfix(r.proxy);
    if (!unfixed) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    co_await renderNoContent(w);
}

Task<void> getGroups(Request&, ResponseWriter& w) {
    auto build = []() -> Result<json> {
        json list = json::array();
        auto all = tunnel::Proxies();
        if (all) {
            for (const auto& [name, p] : *all) {
                if (!p || !group(p)) continue;
                Result<json> j = p->MarshalJSON();
                if (!j) return j.Err();
                list.push_back(std::move(*j));
            }
        }
        return json{{"proxies", std::move(list)}};
    };
    co_await renderJSONOffLoop(w, std::move(build));
}

Task<void> getGroup(Request& r, ResponseWriter& w) {
    if (!group(r.proxy)) {
        co_await renderError(w, 404, ErrNotFound);
        co_return;
    }
    co_await proxyJSON(w, r.proxy);
}

Task<void> getGroupDelay(Request& r, ResponseWriter& w) {
    og::ProxyGroup* g = group(r.proxy);
    if (!g) {
        co_await renderError(w, 404, ErrNotFound);
        co_return;
    }
    (void)co_await unfix(r.proxy);
    std::string url = r.QueryValue("url");
    auto timeout = parseInt<int32_t>(r.QueryValue("timeout"));
    auto expected = utils::NewUnsignedRanges<uint16_t>(r.QueryValue("expected"));
    if (!timeout || !expected) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    auto keep = r.proxy->Adapter();
    auto [ctx, cancel] =
        runtime::WithTimeout(runtime::Context::Background(), std::chrono::milliseconds(*timeout));
    Result<og::DelayMap> delays = co_await g->URLTest(ctx, url, *expected);
    cancel();
    if (!delays) {
        co_await renderError(w, 504, delays.Err().Message());
        co_return;
    }
    json out = json::object();
    for (const auto& [name, d] : *delays) appendMember(out, name, d);
    co_await renderJSON(w, 200, out);
}

// ---- providers ----

Result<json> providerJSON(const constant::provider::ProxyProviderPtr& p) {
    auto* base = dynamic_cast<adapter::provider::baseProvider*>(p.get());
    if (!base) return json{{"name", p->Name()}};
    Result<std::string> text = base->MarshalJSON();
    if (!text) return text.Err();
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return errors::New("provider JSON does not parse");
    return j;
}

json ruleProviderJSON(const constant::provider::RuleProviderPtr& p) {
    std::string text;
    if (auto* set = dynamic_cast<rules::provider::RuleSetProvider*>(p.get()))
        text = set->MarshalJSON();
    else if (auto* in = dynamic_cast<rules::provider::InlineProvider*>(p.get()))
        text = in->MarshalJSON();
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return json{{"name", p->Name()}};
    return j;
}

Handler withProvider(Handler next) {
    return [next](Request& r, ResponseWriter& w) -> Task<void> {
        r.providerName = getEscapeParam(r, "providerName");
        auto all = tunnel::Providers();
        auto it = all ? all->find(r.providerName) : decltype(all->end()){};
        if (!all || it == all->end() || !it->second) {
            co_await renderError(w, 404, ErrNotFound);
            co_return;
        }
        r.provider = it->second;
        co_await next(r, w);
    };
}

Handler withProviderProxy(Handler next) {
    return withProvider([next](Request& r, ResponseWriter& w) -> Task<void> {
        r.proxyName = getEscapeParam(r, "name");
        for (const auto& p : r.provider->Proxies()) {
            if (p && p->Name() == r.proxyName) {
                r.proxy = p;
                co_await next(r, w);
                co_return;
            }
        }
        co_await renderError(w, 404, ErrNotFound);
    });
}

Handler withRuleProvider(Handler next) {
    return [next](Request& r, ResponseWriter& w) -> Task<void> {
        r.providerName = getEscapeParam(r, "name");
        auto all = tunnel::RuleProviders();
        auto it = all ? all->find(r.providerName) : decltype(all->end()){};
        if (!all || it == all->end() || !it->second) {
            co_await renderError(w, 404, ErrNotFound);
            co_return;
        }
        r.ruleProvider = it->second;
        co_await next(r, w);
    };
}

Task<void> getProviders(Request&, ResponseWriter& w) {
    auto build = []() -> Result<json> {
        json out = json::object();
        auto all = tunnel::Providers();
        if (all) {
            for (const auto& [name, p] : *all) {
                if (!p) continue;
                Result<json> j = providerJSON(p);
                if (!j) return j.Err();
                appendMember(out, name, std::move(*j));
            }
        }
        return json{{"providers", std::move(out)}};
    };
    co_await renderJSONOffLoop(w, std::move(build));
}

Task<void> getProvider(Request& r, ResponseWriter& w) {
    Result<json> j = providerJSON(r.provider);
    if (!j) {
        co_await renderText(w, 500, j.Err().Message());
        co_return;
    }
    co_await renderJSON(w, 200, *j);
}

Task<void> updateProvider(Request& r, ResponseWriter& w) {
    Error err = co_await r.provider->Update();
    if (err) {
        co_await renderError(w, 503, err.Message());
        co_return;
    }
    co_await renderNoContent(w);
}

Task<void> healthCheckProvider(Request& r, ResponseWriter& w) {
    co_await r.provider->HealthCheck();
    co_await renderNoContent(w);
}

Task<void> getRuleProviders(Request&, ResponseWriter& w) {
    json out = json::object();
    auto all = tunnel::RuleProviders();
    if (all) {
        for (const auto& [name, p] : *all) {
            if (p) appendMember(out, name, ruleProviderJSON(p));
        }
    }
    {
        json answer = json{{"providers", std::move(out)}};
        co_await renderJSON(w, 200, answer);
    }
}

Task<void> updateRuleProvider(Request& r, ResponseWriter& w) {
    Error err = co_await r.ruleProvider->Update();
    if (err) {
        co_await renderError(w, 503, err.Message());
        co_return;
    }
    co_await renderNoContent(w);
}

// ---- rules ----

std::vector<constant::RulePtr> currentRules() {
    auto cfg = tunnel::CurrentConfig();
    if (!cfg || !cfg->rules) return {};
    return *cfg->rules;
}

Task<void> getRules(Request&, ResponseWriter& w) {
    json list = json::array();
    std::vector<constant::RulePtr> rules = currentRules();
    for (size_t i = 0; i < rules.size(); ++i) {
        constant::RulePtr rule = rules[i];
        if (!rule) continue;
        json item = json::object();
        item["index"] = i;
        item["type"] = std::string(constant::String(rule->RuleType()));
        item["payload"] = rule->Payload();
        item["proxy"] = rule->Adapter();
        item["size"] = -1;
        if (auto* wrapped = dynamic_cast<constant::RuleWrapper*>(rule.get())) {
            item["extra"] = json{{"disabled", wrapped->IsDisabled()},
                                 {"hitCount", wrapped->HitCount()},
                                 {"hitAt", gofmt::FormatRFC3339Nano(wrapped->HitAt())},
                                 {"missCount", wrapped->MissCount()},
                                 {"missAt", gofmt::FormatRFC3339Nano(wrapped->MissAt())}};
            rule = wrapped->Unwrap();
        }
        if (auto* g = dynamic_cast<constant::RuleGroup*>(rule.get())) {
            constant::RuleType t = rule->RuleType();
            if (t == constant::RuleType::GeoSite || t == constant::RuleType::GeoIP)
                item["size"] = g->GetRecodeSize();
        }
        list.push_back(std::move(item));
    }
    {
        json answer = json{{"rules", std::move(list)}};
        co_await renderJSON(w, 200, answer);
    }
}

Task<void> disableRules(Request& r, ResponseWriter& w) {
    Result<json> body = decodeBody(r);
    if (!body || !body->is_object()) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    std::vector<std::pair<int64_t, bool>> changes;
    for (auto it = body->begin(); it != body->end(); ++it) {
        auto index = parseInt<int64_t>(it.key());
        if (!index || !it.value().is_boolean()) {
            co_await renderError(w, 400, ErrBodyInvalid);
            co_return;
        }
        changes.emplace_back(*index, it.value().get<bool>());
    }
    std::vector<constant::RulePtr> rules = currentRules();
    for (auto [index, disabled] : changes) {
        if (index < 0 || index >= static_cast<int64_t>(rules.size())) continue;
        if (auto* wrapped = dynamic_cast<constant::RuleWrapper*>(rules[index].get()))
            wrapped->SetDisabled(disabled);
    }
    co_await renderNoContent(w);
}

}  // namespace

void addProxyRoutes(Router& r) {
    r.Handle("GET", "/proxies", true, getProxies);
    r.Handle("GET", "/proxies/{name}", true, withProxy(getProxy));
    r.Handle("GET", "/proxies/{name}/delay", true, withProxy(getProxyDelay));
    r.Handle("PUT", "/proxies/{name}", true, withProxy(updateProxy));
    r.Handle("DELETE", "/proxies/{name}", true, withProxy(unfixedProxy));
    r.Handle("GET", "/group", true, getGroups);
    r.Handle("GET", "/group/{name}", true, withProxy(getGroup));
    r.Handle("GET", "/group/{name}/delay", true, withProxy(getGroupDelay));
}

void addProviderRoutes(Router& r) {
    r.Handle("GET", "/providers/proxies", true, getProviders);
    r.Handle("GET", "/providers/proxies/{providerName}", true, withProvider(getProvider));
    r.Handle("PUT", "/providers/proxies/{providerName}", true, withProvider(updateProvider));
    r.Handle("GET", "/providers/proxies/{providerName}/healthcheck", true, withProvider(healthCheckProvider));
    r.Handle("GET", "/providers/proxies/{providerName}/{name}", true, withProviderProxy(getProxy));
    r.Handle("GET", "/providers/proxies/{providerName}/{name}/healthcheck", true,
             withProviderProxy(getProxyDelay));
    r.Handle("GET", "/providers/rules", true, getRuleProviders);
    r.Handle("PUT", "/providers/rules/{name}", true, withRuleProvider(updateRuleProvider));
    r.Handle("GET", "/rules", true, getRules);
    r.Handle("PATCH", "/rules/disable", true, disableRules);
}

}  // namespace core::route
