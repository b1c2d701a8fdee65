// Providers and geodata: the provider records the app lists, updates and side-loads, the error
// codes of a failed update, and the claims that refuse a second update of the same thing.

#include <set>

#include "core/driver/internal.h"
#include "core/engine/adapter/provider/provider.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/rules/provider/rule_provider.h"
#include "core/engine/tunnel/tunnel.h"

namespace core::driver {

namespace {

using constant::provider::ProviderType;
using constant::provider::VehicleType;

// claimed holds every key being updated, such as "provider:name" or "geo:MMDB". hook marks those
// claimed through claimGeoUpdateFromHook, so its keys are always a subset of claimed. Both sets
// must change under one lock hold to keep that true.
struct updateClaims {
    std::mutex mu;  // the claims lock: guards both sets, held for nothing else
    std::set<std::string> claimed;
    std::set<std::string> hook;
};
updateClaims& claims() {
    static auto* c = new updateClaims();
    return *c;
}

using providerPtr = std::shared_ptr<constant::provider::Provider>;

// Merges proxy and rule providers into one map, leaving out null entries and Compatible ones. The
// rule providers are written second, so when both kinds share a name the rule provider is the one
// listed.
std::map<std::string, providerPtr> externalProviders() {
    std::map<std::string, providerPtr> out;
    if (auto ps = tunnel::ProvidersSnapshot()) {
        for (const auto& [name, p] : *ps) {
            if (p && p->VehicleType() != VehicleType::Compatible) out[name] = p;
        }
    }
    if (auto rs = tunnel::RuleProvidersSnapshot()) {
        for (const auto& [name, p] : *rs) {
            if (p && p->VehicleType() != VehicleType::Compatible) out[name] = p;
        }
    }
    return out;
}

// Looks at rule providers first so that a shared name gives the same provider as externalProviders
// does. A Compatible match does not end the search; the proxy providers are still tried. Returns
// null when neither has a usable entry.
providerPtr lookupExternalProvider(const std::string& name) {
    if (auto rs = tunnel::RuleProvidersSnapshot()) {
        auto it = rs->find(name);
        if (it != rs->end() && it->second && it->second->VehicleType() != VehicleType::Compatible)
            return it->second;
    }
    if (auto ps = tunnel::ProvidersSnapshot()) {
        auto it = ps->find(name);
        if (it != ps->end() && it->second && it->second->VehicleType() != VehicleType::Compatible)
            return it->second;
    }
    return nullptr;
}

// Builds the app's record for one provider. The casts to the concrete set types are needed to
// reach the fetcher, which supplies the path and update time; a provider of another type, or one
// without a fetcher, gives an error.
Result<json> toExternalProvider(const providerPtr& p) {
    resource::FetcherPtr fetcher;
    // Stays JSON null for rule providers and for proxy providers that have no subscription info,
    // so the key is present in every record.
    json subscription = nullptr;
    if (auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(p.get())) {
        fetcher = set->Fetcher();
        if (auto info = set->GetSubscriptionInfo()) {
            subscription = json{{"Upload", info->Upload},
                                {"Download", info->Download},
                                {"Total", info->Total},
                                {"Expire", info->Expire}};
        }
    } else if (auto* rules = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) {
        fetcher = rules->Fetcher();
    }
    if (!fetcher) return errors::New("not external provider");
    size_t count = 0;
    if (auto* pp = dynamic_cast<constant::provider::ProxyProvider*>(p.get())) count = pp->Count();
    if (auto* rp = dynamic_cast<constant::provider::RuleProvider*>(p.get())) count = rp->Count();
    json rec = json::object();
    rec["name"] = p->Name();
    rec["type"] = p->Type() == ProviderType::Proxy ? "Proxy" : "Rule";
    rec["vehicle-type"] = std::string(constant::provider::String(p->VehicleType()));
    rec["count"] = count;
    // A fetcher without a vehicle is listed with an empty path.
    rec["path"] = fetcher->Vehicle() ? fetcher->Vehicle()->Path() : std::string();
    rec["update-at"] = gofmt::FormatRFC3339Nano(fetcher->UpdatedAt());
    rec["subscription-info"] = std::move(subscription);
    return rec;
}

// Sorts a failed update into a code for the app: request_bad_response when the server answered
// with an HTTP status, request_error when the request did not get through, and an empty string for
// everything else, which the caller replaces with its own general code.
std::string providerRequestErrorCode(const Error& err) {
    std::string text = err.Message();
    // Expects a message that begins with a status, as in "404 Not Found": three digits and then a
    // space. The size test comes first because text[3] is read, and the casts are needed because
    // isdigit is undefined for negative char values.
    if (text.size() > 3 && text[3] == ' ' && std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text[1])) &&
        std::isdigit(static_cast<unsigned char>(text[2]))) {
        // Three checked digits cannot make stoi throw or overflow. A number outside 100 to 599,
        // such as 999, is not taken for a status and falls through to the checks below.
        int code = std::stoi(text.substr(0, 3));
        if (code >= 100 && code <= 599) return "request_bad_response";
    }
    if (errors::IsTimeout(err)) return "request_error";
    // A download goes through the core's own tunnel: when the tunnel's dial fails (a refused or
    // unreachable server), the request sees its side of the inner pipe closed.
    if (errors::Is(err, errors::ErrClosedPipe)) return "request_error";
    // Failures of the request itself carry a system error (refused, unreachable, name not found).
    if (errors::As<errors::SysError>(err) || text.find("dial ") != std::string::npos ||
        text.find("lookup ") != std::string::npos) {
        return "request_error";
    }
    return {};
}

json providerDetails(const std::string& name) { return json{{"providerName", name}}; }

// Feeds the given payload to the provider in place of a download. A proxy set is updated through
// its fetcher, whose result is reduced to its error; a rule set has its own SideUpdate that
// already returns one.
Task<Error> sideUpdateExternalProvider(const providerPtr& p, std::string payload) {
    if (auto* set = dynamic_cast<adapter::provider::ProxySetProvider*>(p.get())) {
        auto r = co_await set->Fetcher()->SideUpdate(std::move(payload));
        co_return r ? Error() : r.Err();
    }
    if (auto* rules = dynamic_cast<rules::provider::RuleSetProvider*>(p.get())) {
        co_return co_await rules->SideUpdate(std::move(payload));
    }
    co_return errors::New("not external provider");
}

// Releases a claim once: explicitly before an answer, or when the task ends some other way.
struct claimGuard {
    std::string key;
    bool held = true;
    void release() {
        // The exchange clears held first, so the destructor does nothing after an explicit
        // release. Without it, the destructor could erase a claim that a new request took in
        // between.
        if (std::exchange(held, false)) releaseUpdate(key);
    }
    ~claimGuard() { release(); }
};

using geoUpdateFn = Task<Error> (*)();
// Maps the resource names the app may send to their updaters. The match is exact and
// case-sensitive, and the same name forms the "geo:" claim key.
const std::map<std::string, geoUpdateFn, std::less<>>& geoUpdaters() {
    static const std::map<std::string, geoUpdateFn, std::less<>> table = {
        {"MMDB", updater::UpdateMMDB},
        {"ASN", updater::UpdateASN},
        {"GEOIP", updater::UpdateGeoIp},
        {"GEOSITE", updater::UpdateGeoSite},
    };
    return table;
}

}  // namespace

// Returns true when the caller now owns the key and must release it. On false the key belongs to
// someone else, and the caller must not release it.
bool claimUpdate(const std::string& key) {
    auto& c = claims();
    std::lock_guard lock(c.mu);
    return c.claimed.insert(key).second;
}
// Erases the key from both sets, so no hook mark outlives its claim. An unknown key is ignored.
void releaseUpdate(const std::string& key) {
    auto& c = claims();
    std::lock_guard lock(c.mu);
    c.claimed.erase(key);
    c.hook.erase(key);
}
// Marks the key as the hook's only when this call made the claim. If updateGeoData already holds
// "geo:MMDB", the insert fails, hook stays unchanged, and the later hook release leaves that claim
// in place for its claimGuard to free.
void claimGeoUpdateFromHook(const std::string& kind) {
    auto& c = claims();
    std::lock_guard lock(c.mu);
    std::string key = "geo:" + kind;
    if (c.claimed.insert(key).second) c.hook.insert(key);
}
// Frees the claim only if the hook made it, using the same key format as claimGeoUpdateFromHook.
void releaseGeoUpdateFromHook(const std::string& kind) {
    auto& c = claims();
    std::lock_guard lock(c.mu);
    std::string key = "geo:" + kind;
    if (c.hook.erase(key)) c.claimed.erase(key);
}

void registerProviderMethods() {
    registerMethod("getExternalProviders", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       json list = json::array();
                       for (const auto& [name, p] : externalProviders()) {
                           auto rec = toExternalProvider(p);
                           // A provider whose record cannot be built is left out, and the rest of
                           // the list is still sent.
                           if (rec) list.push_back(std::move(*rec));
                       }
                       resp.success(std::move(list));  // the map keeps names in byte order
                       co_return;
                   }));
    registerMethod("getExternalProvider",
                   withArguments<std::string>([](std::string name, const MethodResponse& resp) -> Task<void> {
                       auto p = lookupExternalProvider(name);
                       // An unknown name and a record that cannot be built both reach the app as
                       // null.
                       auto rec = p ? toExternalProvider(p) : Result<json>(errors::New("none"));
                       resp.success(rec ? std::move(*rec) : json(nullptr));
                       co_return;
                   }));
    registerMethod("updateExternalProvider",
                   withArguments<std::string>([](std::string name, const MethodResponse& resp) -> Task<void> {
                       safeGo(resp, [name, resp]() -> Task<void> {
                           // The shared pointer keeps the provider alive across the update, even
                           // if the tunnel swaps in a new set of providers meanwhile.
                           auto p = lookupExternalProvider(name);
                           if (!p) {
                               resp.failure("provider_not_found", "external provider does not exist",
                                            providerDetails(name));
                               co_return;
                           }
                           // Side-loading builds the same key, so a download and a side-load of
                           // one provider exclude each other.
                           std::string key = "provider:" + name;
                           if (!claimUpdate(key)) {
                               resp.failure("provider_updating", "external provider is updating",
                                            providerDetails(name));
                               co_return;
                           }
                           claimGuard guard{key};
                           Error err = co_await p->Update();
                           // Free before answering: the app may ask again as soon as it has the answer.
                           guard.release();
                           if (!err) {
                               resp.success("");
                               co_return;
                           }
                           std::string code = providerRequestErrorCode(err);
                           // The request itself was not at fault as far as the text shows, for
                           // example when the content could not be parsed.
                           if (code.empty()) code = "provider_update_error";
                           resp.failure(code, err.Message(), providerDetails(name));
                       });
                       co_return;
                   }));
    registerMethod(
        "sideLoadExternalProvider",
        withArguments<SideLoadParams>([](SideLoadParams args, const MethodResponse& resp) -> Task<void> {
            safeGo(resp, [args, resp]() -> Task<void> {
                const std::string& name = args.ProviderName;
                auto p = lookupExternalProvider(name);
                if (!p) {
                    resp.failure("provider_not_found", "external provider does not exist",
                                 providerDetails(name));
                    co_return;
                }
                // Must stay the same format as in updateExternalProvider, or both could write to
                // one provider at once.
                std::string key = "provider:" + name;
                if (!claimUpdate(key)) {
                    resp.failure("provider_updating", "external provider is updating", providerDetails(name));
                    co_return;
                }
                claimGuard guard{key};
                Error err = co_await sideUpdateExternalProvider(p, args.Data);
                // Free before answering, as an update does: the app may ask again at once.
                guard.release();
                if (err) {
                    // No request is made here, so the error is not passed through
                    // providerRequestErrorCode.
                    resp.failure("provider_update_error", err.Message(), providerDetails(name));
                } else {
                    resp.success("");
                }
            });
            co_return;
        }));
    // Only starts the update: the empty answer means it is under way, not that it is done. An
    // unknown name or a running update is reported as text through success, so the app has to look
    // at the string.
    registerMethod("updateGeoData",
                   withArguments<std::string>([](std::string kind, const MethodResponse& resp) -> Task<void> {
                       auto it = geoUpdaters().find(kind);
                       if (it == geoUpdaters().end()) {
                           logError("updateGeoData: unknown geo resource %q", kind);
                           resp.success("unknown geo resource: " + kind);
                           co_return;
                       }
                       std::string key = "geo:" + kind;
                       // Claimed before the task starts and before the answer, so a second request
                       // arriving right away is already refused.
                       if (!claimUpdate(key)) {
                           resp.success("geo update already in progress: " + kind);
                           co_return;
                       }
                       geoUpdateFn fn = it->second;
                       safeGoDetached("updateGeoData(" + kind + ")", [fn, kind, key]() -> Task<void> {
                           claimGuard guard{key};
                           Error err = co_await fn();
                           // The app is answered without waiting for the result, so a failure
                           // shows up only in the log.
                           if (err) logError("updateGeoData(%s) error: %v", kind, err);
                       });
                       resp.success("");
                   }));
}

}  // namespace core::driver
