/*
 * Asks up to six services, in staggered waves, what kind of network an IP address belongs to, and
 * returns the first conclusive answer. lookupIpQuality builds a shared Lookup whose launch starts
 * one wave; every query sends its request, lets parseIpQuality read the JSON, and reports through
 * onAnswer or onError. The next wave starts when the wave step runs out or nothing is in flight.
 * An inferred answer is held back until the waves are used up or the token is cancelled; without
 * one, the lookup fails with the collected statuses. Lookup's counters and timer have no lock, so
 * its callbacks must not run concurrently.
 */
#include "app/common/net/ip_quality.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "app/common/coro.h"
#include "app/common/net/request.h"

namespace app::common::net {

using enums::IpQualitySource;
using enums::IpQualitySourceStatus;
using enums::IpType;
using models::IpQuality;

namespace {

const Json& NullJson() {
    // Static, because callers keep the returned reference.
    static const Json null;
    return null;
}

// A member of an object; null for anything else.
const Json& At(const Json& o, const char* key) {
    // Missing members and non-objects both give null, so lookups can be chained without checks:
    // At(At(o, "risk"), "is_mobile") is null when "risk" is absent. Results point into o, which
    // must outlive them.
    if (!o.is_object()) return NullJson();
    auto it = o.find(key);
    return it == o.end() ? NullJson() : *it;
}

// Only a JSON true counts; 1, "true", null and a missing member all read as false.
bool Flag(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// An empty string counts as absent, which lets the callers fall back to a second member.
std::optional<std::string> Text(const Json& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    return std::nullopt;
}

// Takes a JSON integer or the first run of digits in a string: "AS64500 Example 7" gives 64500.
// Text without digits gives nothing.
std::optional<std::int64_t> Asn(const Json& v) {
    if (v.is_number_integer()) {
        // Values above INT64_MAX would not survive the conversion to a signed number, so they
        // count as absent.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return v.get<std::int64_t>();
    }
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    const auto from = s.find_first_of("0123456789");
    if (from == std::string::npos) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data() + from, s.data() + s.size(), n);
    // A run of digits too long for 64 bits ends here, as out of range.
    if (ec != std::errc()) return std::nullopt;
    return n;
}

// Matches exact lower-case words. An unknown word gives nothing instead of a guess, so the caller
// can try another member or report noType.
std::optional<IpType> DeclaredType(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "isp") return IpType::residential;
    if (s == "business" || s == "education" || s == "government" || s == "banking") return IpType::business;
    if (s == "hosting") return IpType::hosting;
    return std::nullopt;
}

// The "is_proxy", "is_vpn", "is_tor" (and "is_abuser") flags of one object.
void ReadIsFlags(IpQuality& q, const Json& o, bool abuser) {
    q.isProxy = Flag(At(o, "is_proxy"));
    q.isVpn = Flag(At(o, "is_vpn"));
    q.isTor = Flag(At(o, "is_tor"));
    // Without abuser the field keeps its default, for a source whose flags are read without
    // "is_abuser".
    if (abuser) q.isAbuser = Flag(At(o, "is_abuser"));
}

// The declared type of the company, else of the network's owner.
std::optional<IpType> CompanyType(const Json& company, const Json& asn) {
    // An unrecognised company type also falls through: company "other" with network "isp" gives
    // residential.
    auto type = DeclaredType(At(company, "type"));
    return type ? type : DeclaredType(At(asn, "type"));
}

// Leaves quality unset, which is how query tells a failure from an answer.
IpQualityAnswer Failure(IpQualitySourceStatus status) { return IpQualityAnswer{.status = status}; }

// Without a type the whole reading is dropped as noType, even if the organization and flags were
// found.
IpQualityAnswer Quality(bool inferred, std::optional<IpType> type, IpQuality q) {
    if (!type) return Failure(IpQualitySourceStatus::noType);
    q.type = *type;
    return IpQualityAnswer{.inferred = inferred, .quality = std::move(q)};
}

// Source numbers per wave, with -1 as padding. Source 5 is asked before source 4.
constexpr std::array<std::array<int, 3>, 4> kWaves = {{{0, 1, 2}, {3, -1, -1}, {5, -1, -1}, {4, -1, -1}}};

// Must be owned by a shared_ptr, since launch calls shared_from_this. Running queries hold a
// strong reference, the timer only a weak one.
struct Lookup : std::enable_shared_from_this<Lookup> {
    HttpClient* client = nullptr;
    std::string ip;
    CancelToken token;
    IpQualityLookupOptions options;
    Clock* clock = nullptr;
    Deferred<IpQuality> result;
    IpQualityLookupException::Failures failures;
    // The first inferred answer, used only if no conclusive one arrives.
    std::optional<IpQuality> fallback;
    std::size_t nextWave = 0;
    int inFlight = 0;
    Clock::TimerId timer = 0;

    void launch() {
        // A wave can finish before its step runs out; the old timer must then go, or it would
        // start a further wave too early.
        if (timer != 0) clock->cancel(timer);
        timer = 0;
        if (result.done()) return;
        // Cancelled from outside: no further wave, only what has come so far.
        if (nextWave == kWaves.size() || token.cancelled()) {
            settle();
            return;
        }
        const std::size_t wave = nextWave++;
        int size = 0;
        for (int s : kWaves[wave]) size += s >= 0;
        // The whole wave is counted before any query starts. If the first of three answers at
        // once, the count drops from 3 to 2, not to 0, so advance does not move on while the
        // others are still unstarted.
        inFlight += size;
        for (int s : kWaves[wave])
            if (s >= 0) Start(query(shared_from_this(), static_cast<IpQualitySource::Value>(s)));
        // Answers that came at once may have moved on to a later wave already.
        if (nextWave == wave + 1 && nextWave < kWaves.size() && !result.done()) {
            std::weak_ptr<Lookup> weak = weak_from_this();
            timer = clock->schedule(options.waveStep, [weak] {
                if (auto self = weak.lock()) {
                    // This timer has fired, so its id is cleared before launch would try to cancel
                    // it.
                    self->timer = 0;
                    self->launch();
                }
            });
        }
    }

    void onAnswer(const IpQualityAnswer& answer) {
        --inFlight;
        if (result.done()) return;
        if (!answer.inferred) {
            if (timer != 0) clock->cancel(timer);
            timer = 0;
            // The result is completed before the cancel, so queries that the cancel aborts find it
            // done and are ignored. The token shares its state with the caller's copy, which
            // therefore reads as cancelled after a conclusive answer.
            result.complete(*answer.quality);
            token.cancel();
            return;
        }
        if (!fallback) fallback = answer.quality;
        advance();
    }

    // Aborted queries arrive here too. If the caller cancelled, the last of them leads through
    // advance and launch to settle.
    void onError(IpQualitySource source, IpQualitySourceStatus status) {
        --inFlight;
        if (result.done()) return;
        failures.emplace_back(source, status);
        advance();
    }

    void advance() {
        // While other queries run, the next wave is left to the timer.
        if (inFlight == 0) launch();
    }

    void settle() {
        // The last wave may still be running; its final answer or error comes back here through
        // launch.
        if (inFlight > 0) return;
        if (fallback) {
            result.complete(*fallback);
            return;
        }
        // Failures arrive in order of completion; sorting makes the exception list them in source
        // order. The list is empty if the token was cancelled before the first wave.
        std::stable_sort(failures.begin(), failures.end(),
                         [](const auto& a, const auto& b) { return IndexOf(a.first) < IndexOf(b.first); });
        result.fail(std::make_exception_ptr(IpQualityLookupException(failures)));
    }

    // Static with self by value, so the coroutine's frame keeps the Lookup alive across the
    // co_await. Each run must report exactly once, or inFlight never returns to zero.
    static QCoro::Task<void> query(std::shared_ptr<Lookup> self, IpQualitySource source) {
        // Stands for every path that sets nothing else: other HTTP statuses, a body that is not an
        // object, and exceptions other than time-outs.
        IpQualityAnswer answer = Failure(IpQualitySourceStatus::failed);
        try {
            HttpRequest request{.address = self->options.services.addressOf(source, self->ip),
                                .timeout = self->options.queryTimeout, .maxBody = kServiceBodyCap,
                                .cancel = self->token};
            const HttpResponse response = co_await self->client->send(std::move(request));
            if (response.status == 429) {
                answer = Failure(IpQualitySourceStatus::rateLimited);
            } else if (response.status == 200) {
                const Json o = ParseJson(response.body);
                if (o.is_object()) answer = parseIpQuality(source, self->ip, o);
            }
        } catch (const HttpError& e) {
            if (e.kind() == HttpError::Kind::timeout || e.kind() == HttpError::Kind::connectTimeout)
                answer = Failure(IpQualitySourceStatus::timeout);
        } catch (const std::exception&) {
        }
        if (answer.quality) {
            self->onAnswer(answer);
        } else {
            self->onError(source, answer.status);
        }
    }
};

}  // namespace

IpQualityServices ipQualityServicesFrom(std::string_view list) {
    auto origins = addressList(list);
    // Origins are matched to sources by position, so a list of any other length is dropped whole
    // in favour of the defaults.
    if (origins.size() != IpQualityServices{}.origins.size()) return {};
    return IpQualityServices{.origins = std::move(origins)};
}

std::string IpQualityServices::addressOf(IpQualitySource source, const std::string& ip) const {
    // Throws when there are too few origins; inside query that becomes a failed status for this
    // source.
    const std::string& o = origins.at(IndexOf(source));
    switch (source) {
        case IpQualitySource::addressEcho: return o + "/json";
        case IpQualitySource::ispLookup: return o + "/json/" + ip + "?fields=status,isp,org,as,mobile,proxy,hosting";
        case IpQualitySource::riskLookup: return o + "/" + ip + "?format=json";
        case IpQualitySource::privacyLookup: return o + "/api/lookup/" + ip;
        case IpQualitySource::detectionLookup: return o + "/v3/" + ip;
        case IpQualitySource::companyLookup: return o + "/?q=" + ip;
    }
    return o;
}

IpQualityLookupException::IpQualityLookupException(Failures failures)
    : std::runtime_error("ip quality lookup failed"), failures_(std::move(failures)) {}

std::string IpQualityLookupException::describe() const {
    std::string out;
    for (const auto& [source, status] : failures_) {
        if (!out.empty()) out += ", ";
        out += std::string(source.label()) + " " + std::string(NameOf(status));
    }
    return out;
}

// Needs no Lookup state. A conclusive answer has inferred false; sources that merely lack a
// hosting or mobile flag give an inferred residential.
IpQualityAnswer parseIpQuality(IpQualitySource source, const std::string& ip, const Json& o) {
    IpQuality q{.ip = ip, .source = source, .type = IpType::residential};
    switch (source) {
        case IpQualitySource::addressEcho: {
            // The request does not name the address, so the reply may describe another one and
            // counts only if it repeats ip exactly.
            if (!(At(o, "ip").is_string() && At(o, "ip").get<std::string>() == ip))
                return Failure(IpQualitySourceStatus::ipMismatch);
            q.organization = Text(At(o, "aso"));
            q.asn = Asn(At(o, "asn"));
            return Quality(false, DeclaredType(At(o, "type")), std::move(q));
        }
        case IpQualitySource::ispLookup: {
            if (!(At(o, "status").is_string() && At(o, "status").get<std::string>() == "success"))
                return Failure(IpQualitySourceStatus::failed);
            q.organization = Text(At(o, "org"));
            if (!q.organization) q.organization = Text(At(o, "isp"));
            q.asn = Asn(At(o, "as"));
            q.isProxy = Flag(At(o, "proxy"));
            // Hosting is tested first, so an address flagged both hosting and mobile is hosting.
            if (Flag(At(o, "hosting"))) return Quality(false, IpType::hosting, std::move(q));
            if (Flag(At(o, "mobile"))) return Quality(false, IpType::mobile, std::move(q));
            return Quality(true, IpType::residential, std::move(q));
        }
        case IpQualitySource::riskLookup: {
            const Json& r = At(o, "risk");
            const Json& i = At(o, "isp");
            q.organization = Text(At(i, "org"));
            if (!q.organization) q.organization = Text(At(i, "isp"));
            q.asn = Asn(At(i, "asn"));
            ReadIsFlags(q, r, false);
            if (Flag(At(r, "is_datacenter"))) return Quality(false, IpType::hosting, std::move(q));
            if (Flag(At(r, "is_mobile"))) return Quality(false, IpType::mobile, std::move(q));
            return Quality(true, IpType::residential, std::move(q));
        }
        case IpQualitySource::privacyLookup: {
            const Json& p = At(o, "privacy");
            const Json& c = At(o, "company");
            const Json& a = At(o, "asn");
            auto type = CompanyType(c, a);
            // The flag overrides the declared type: a "business" company with is_hosting true
            // becomes hosting.
            if (Flag(At(p, "is_hosting"))) type = IpType::hosting;
            q.organization = Text(At(c, "name"));
            if (!q.organization) q.organization = Text(At(a, "name"));
            q.asn = Asn(At(a, "asn"));
            ReadIsFlags(q, p, true);
            return Quality(false, type, std::move(q));
        }
        case IpQualitySource::detectionLookup: {
            const Json& status = At(o, "status");
            const std::string s = status.is_string() ? status.get<std::string>() : "";
            if (s == "denied") return Failure(IpQualitySourceStatus::rateLimited);
            if (s != "ok" && s != "warning") return Failure(IpQualitySourceStatus::failed);
            // The entry is keyed by the address as text. If it is missing, everything below reads
            // as null and the result is noType.
            const Json& e = At(o, ip.c_str());
            const Json& n = At(e, "network");
            const Json& d = At(e, "detections");
            const Json& t = At(n, "type");
            const std::string tt = t.is_string() ? t.get<std::string>() : "";
            std::optional<IpType> type;
            if (tt == "Residential") type = IpType::residential;
            if (tt == "Business") type = IpType::business;
            // A hosting detection outranks the network type, so "Residential" with hosting true
            // gives hosting.
            if (Flag(At(d, "hosting")) || tt == "Hosting") {
                type = IpType::hosting;
            } else if (tt == "Wireless") {
                type = IpType::mobile;
            }
            q.organization = Text(At(n, "organisation"));
            q.asn = Asn(At(n, "asn"));
            q.isProxy = Flag(At(d, "proxy"));
            q.isVpn = Flag(At(d, "vpn"));
            q.isTor = Flag(At(d, "tor"));
            return Quality(false, type, std::move(q));
        }
        case IpQualitySource::companyLookup: {
            const Json& c = At(o, "company");
            const Json& a = At(o, "asn");
            auto type = CompanyType(c, a);
            // Hosting, flagged or declared, wins over mobile; mobile in turn replaces any other
            // declared type, such as "isp".
            if (Flag(At(o, "is_datacenter")) || type == IpType::hosting) {
                type = IpType::hosting;
            } else if (Flag(At(o, "is_mobile"))) {
                type = IpType::mobile;
            }
            q.organization = Text(At(c, "name"));
            if (!q.organization) q.organization = Text(At(a, "org"));
            q.asn = Asn(At(a, "asn"));
            ReadIsFlags(q, o, true);
            return Quality(false, type, std::move(q));
        }
    }
    return Failure(IpQualitySourceStatus::failed);
}

QCoro::Task<IpQuality> lookupIpQuality(HttpClient& client, std::string ip, CancelToken token,
                                       IpQualityLookupOptions options) {
    auto lookup = std::make_shared<Lookup>();
    // Kept as a plain pointer, so the client must outlive the lookup.
    lookup->client = &client;
    lookup->ip = std::move(ip);
    lookup->token = token;
    lookup->clock = options.clock != nullptr ? options.clock : &systemClock();
    lookup->options = std::move(options);
    auto result = lookup->result;
    lookup->launch();
    // Rethrows the IpQualityLookupException set by settle when no source gave a usable answer.
    IpQuality quality = co_await result;
    co_return quality;
}

}  // namespace app::common::net
