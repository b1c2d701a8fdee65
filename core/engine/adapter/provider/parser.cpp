/*
 * Turns a provider's raw content into built proxies, and a `proxy-providers` entry into a provider
 * that does so on each load. NewProxiesParser checks and compiles the options once into a shared
 * record, and the function it returns runs that record's parse on each buffer. There the content
 * is decrypted if armoured, read as YAML or else as share links, then selected, changed and built
 * mapping by mapping. ParseProxyProvider decodes the entry, makes the health check and that
 * parser, and joins them with a vehicle, or with the inline payload when the type has no vehicle.
 * Failures travel up as Result errors.
 */
#include "core/engine/adapter/provider/parser.h"

#include <algorithm>
#include <unordered_set>

#include "core/engine/adapter/parser.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/component/age/age.h"

namespace core::adapter::provider {

const Error ErrUnsupportVehicleType = errors::Sentinel("unsupport vehicle type");

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(20);
// A hundred years, 3,153,600,000 seconds. That is below UINT32_MAX (4,294,967,295), so an interval
// clamped to it survives the cast to uint32_t in ParseProxyProvider.
constexpr int64_t kMaxIntervalSeconds = int64_t{100} * 365 * 24 * 3600;
constexpr std::string_view kAgeArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
// The largest payload the YAML reader takes; more is never read, so that a server cannot fill the
// memory with a body that could not be used anyway.
const int64_t kMaxPayloadBytes = static_cast<int64_t>(yaml::ParseOptions{}.maxBytes);

// Cuts text at every sep and keeps empty parts: "a|b" gives "a" and "b", "a|" gives "a" and "",
// and an empty text gives one empty part, never an empty list. The parts are views into text,
// which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t cut = text.find(sep);
        out.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        text.remove_prefix(cut + 1);
    }
}

// Compiles the backtick-separated patterns in order and stops at the first bad one. what is the
// format of the error and must hold one %w for the cause.
Result<std::vector<Regexp>> CompileAll(std::string_view text, const char* what) {
    std::vector<Regexp> out;
    for (std::string_view part : Split(text, '`')) {
        auto re = Regexp::Compile(part);
        if (!re) return gofmt::Errorf(what, re.Err());
        out.push_back(std::move(*re));
    }
    return out;
}

// The decoder's refusal of a value of the wrong kind, as the YAML decoder words it.
Error CannotUnmarshal(const yaml::Value& v, const char* into) {
    // Indexed by the numeric value of the value's kind, so the order here must follow that enum;
    // two kinds share the tag !!int.
    static constexpr const char* kTags[] = {"!!null",  "!!bool", "!!int", "!!int",
                                            "!!float", "!!str",  "!!seq", "!!map"};
    std::string what = kTags[static_cast<int>(v.GetKind())];
    if (v.IsScalar()) {
        const std::string& t = v.Text();
        // A text of more than 10 bytes is cut to its first 7, so "just some words" is shown as
        // "just so..."; one of exactly 10 is shown whole.
        what += t.size() > 10 ? " `" + t.substr(0, 7) + "...`" : " `" + t + "`";
    }
    return gofmt::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into %s", v.GetMark().line,
                         what, into);
}

// A payload's proxy mappings as read: the document's own `proxies` (left in the document, which
// holds them) or the share links' converted ones. has is false when the document has none.
struct readDocument {
    yaml::Value doc;
    std::vector<yaml::Mapping> converted;
    bool converter = false;
    bool has = false;

    // Pointers into this record, valid while it stays where it is.
    std::vector<const yaml::Mapping*> Mappings() const {
        std::vector<const yaml::Mapping*> out;
        if (converter) {
            out.reserve(converted.size());
            for (const yaml::Mapping& m : converted) out.push_back(&m);
        } else if (has) {
            // Find is dereferenced unchecked because has is set for a YAML document only after
            // DecodeDocument found a sequence there.
            const yaml::Sequence& items = doc.Find("proxies")->AsSequence();
            out.reserve(items.size());
            for (const yaml::Value& item : items) out.push_back(&item.AsMapping());
        }
        return out;
    }
};

// The document's `proxies`; a document without them (or with null) has none.
Result<readDocument> DecodeDocument(std::string_view content) {
    auto doc = yaml::Parse(content);
    if (!doc) return doc.Err();
    readDocument out;
    out.doc = std::move(*doc);
    // An empty document counts as read, with has false. It is no error, so readPayload does not go
    // on to try share links.
    if (out.doc.IsNull()) return out;
    if (!out.doc.IsMapping()) return CannotUnmarshal(out.doc, "provider.ProxySchema");
    const yaml::Value* proxies = out.doc.Find("proxies");
    if (!proxies || proxies->IsNull()) return out;
    if (!proxies->IsSequence()) return CannotUnmarshal(*proxies, "[]map[string]interface {}");
    for (const yaml::Value& item : proxies->AsSequence()) {
        // One item of another kind refuses the whole document; null items are let through.
        if (!item.IsMapping() && !item.IsNull()) return CannotUnmarshal(item, "map[string]interface {}");
    }
    out.has = true;
    return out;
}

Result<readDocument> readPayload(std::string_view content) {
    // A document that reads but has no `proxies` is returned here as well; only a failed read or a
    // value of the wrong kind leads to the converter.
    auto document = DecodeDocument(content);
    if (document) return document;
    auto converted = convert::ConvertsV2Ray(content);
    if (!converted) return gofmt::Errorf("%w, %w", document.Err(), converted.Err());
    readDocument out;
    out.converted = std::move(*converted);
    out.converter = out.has = true;
    return out;
}

// The text at key, when present and a text.
const std::string* TextAt(const yaml::Mapping& m, std::string_view key) {
    // A number or any other kind counts as absent, so `name: 7` yields no name. The pointer leads
    // into m and must not be used after m changes.
    const yaml::Value* v = m.Find(key);
    return v && v->IsString() ? &v->AsString() : nullptr;
}

bool MatchesAny(const std::vector<Regexp>& res, const std::string& name) {
    return std::any_of(res.begin(), res.end(), [&](const Regexp& re) { return re.MatchString(name); });
}

// What the parser holds; shared by the copies of the parser function.
struct proxiesParser {
    std::string name;
    constant::TunnelPtr tunnel;
    // Never empty: a missing filter still leaves one pattern here, which gives parse its single
    // pass. Whether a filter was set is told by the text in filter instead.
    std::vector<Regexp> filterRegs;
    std::vector<Regexp> excludeFilterRegs;
    std::vector<std::string> excludeTypeArray;
    std::string filter;
    std::string dialerProxy;
    overrideSchema override;
    std::string ageSecretKey;

    Result<ProxyList> parse(std::string_view buf) const;
};

// Makes one pass over all mappings per filter pattern, so proxies come out by pattern first and by
// position second. All working state is local, which lets concurrent calls share one record.
Result<ProxyList> proxiesParser::parse(std::string_view buf) const {
    // Only armoured content is decrypted; a plain payload is parsed where it lies.
    std::string decrypted;
    if (buf.substr(0, kAgeArmorBegin.size()) == kAgeArmorBegin) {
        Result<std::string> plain = age::DecryptBytes(buf, {ageSecretKey});
        if (!plain) return gofmt::Errorf("decrypt config error: %w", plain.Err());
        decrypted = std::move(*plain);
        // buf now views decrypted, which is declared outside this block so that the text lives
        // until parse returns.
        buf = decrypted;
    }
    auto document = readPayload(buf);
    if (!document) return document.Err();
    if (!document->has) return errors::New("file must have a `proxies` field");
    const std::vector<const yaml::Mapping*> mappings = document->Mappings();
    // A mapping is copied only when the dialer proxy or the override is to change it; the copy is
    // what later filter passes see.
    const bool changes = !dialerProxy.empty() || !this->override.Empty();
    // One slot per mapping, filled when the mapping is first selected; with nothing to change the
    // vector stays empty and must not be indexed, hence the test of changes below.
    std::vector<std::optional<yaml::Mapping>> changed(changes ? mappings.size() : 0);

    const std::vector<ProxyOption> options = {WithTunnelForAPI(tunnel), WithProviderName(name)};
    overridePass override(this->override);
    ProxyList proxies;
    std::unordered_set<std::string> taken;
    taken.reserve(mappings.size());
    for (const Regexp& filterReg : filterRegs) {
        for (size_t idx = 0; idx < mappings.size(); ++idx) {
            const yaml::Mapping& mapping = changes && changed[idx] ? *changed[idx] : *mappings[idx];
            if (!excludeTypeArray.empty()) {
                const std::string* type = TextAt(mapping, "type");
                // With an exclude-type set, a mapping without a text type is dropped silently.
                // Without one it goes on to ParseProxy, whose error ends the parse.
                if (!type) continue;
                bool excluded =
                    std::any_of(excludeTypeArray.begin(), excludeTypeArray.end(),
                                [&](const std::string& t) { return textcase::EqualFold(t, *type); });
                if (excluded) continue;
            }
            const std::string* found = TextAt(mapping, "name");
            if (!found) continue;
            const std::string name = *found;  // the mapping changes below
            if (MatchesAny(excludeFilterRegs, name)) continue;
            if (!filter.empty() && !filterReg.MatchString(name)) continue;
            if (taken.count(name)) continue;
            const yaml::Mapping* built = &mapping;
            if (changes) {
                if (!changed[idx]) changed[idx] = mapping;
                yaml::Mapping& own = *changed[idx];
                // Set before the override runs, so that an override expression reads the new
                // dialer proxy and may still replace it.
                if (!dialerProxy.empty()) own.Set("dialer-proxy", dialerProxy);
                if (Error err = override.Apply(idx, own)) return err;
                built = &own;
            }
            auto proxy = ParseProxy(*built, options);
            // idx counts from 0 over every entry of the payload, including those skipped by a
            // filter or as a duplicate.
            if (!proxy) return gofmt::Errorf("proxy %d error: %w", idx, proxy.Err());
            // Records the name as it was before the override. With filter "a`1" and prefix "p-",
            // the first pass builds a1 as p-a1 and takes "a1"; the second reads p-a1 from the
            // changed copy, finds it free and builds p-p-a1.
            taken.insert(name);
            proxies.push_back(std::move(*proxy));
        }
    }
    if (proxies.empty()) {
        if (!filter.empty()) return errors::New("doesn't match any proxy, please check your filter");
        return errors::New("file doesn't have any proxy");
    }
    return proxies;
}

}  // namespace

Result<std::optional<std::vector<yaml::Mapping>>> parsePayloadDocument(std::string_view content) {
    auto document = readPayload(content);
    if (!document) return document.Err();
    if (!document->has) return std::optional<std::vector<yaml::Mapping>>();
    std::vector<yaml::Mapping> out;
    // Copied, since the pointers lead into document, which ends with this function.
    for (const yaml::Mapping* m : document->Mappings()) out.push_back(*m);
    return std::optional(std::move(out));
}

Result<ProxiesParser> NewProxiesParser(std::string name, constant::TunnelPtr tunnel,
                                       const std::string& filter, const std::string& excludeFilter,
                                       const std::string& excludeType, std::string dialerProxy,
                                       overrideSchema override, const std::string& ageSecretKey) {
    auto p = std::make_shared<proxiesParser>();
    // The guard matters: splitting an empty text would leave one empty type, and a non-empty list
    // makes parse drop mappings without a type.
    if (!excludeType.empty()) {
        for (std::string_view t : Split(excludeType, '|')) p->excludeTypeArray.emplace_back(t);
    }
    // Without this guard the empty pattern would be compiled, match every name and exclude
    // everything.
    if (!excludeFilter.empty()) {
        auto res = CompileAll(excludeFilter, "invalid excludeFilter regex: %w");
        if (!res) return res.Err();
        p->excludeFilterRegs = std::move(*res);
    }
    auto res = CompileAll(filter, "invalid filter regex: %w");
    if (!res) return res.Err();
    p->filterRegs = std::move(*res);
    if (!ageSecretKey.empty()) {
        // Parsed only to refuse a bad key at configuration time; the result is dropped, and parse
        // hands the key's text to the decryption.
        auto identities = age::parseIdentities(ageSecretKey);
        if (!identities) return gofmt::Errorf("invalid age-secret-key: %w", identities.Err());
    }
    p->name = std::move(name);
    p->tunnel = std::move(tunnel);
    p->filter = filter;
    p->dialerProxy = std::move(dialerProxy);
    p->override = std::move(override);
    p->ageSecretKey = ageSecretKey;
    // The lambda holds the shared pointer, so the record lives as long as any copy of the
    // function.
    return ProxiesParser([p](std::string_view buf) { return p->parse(buf); });
}

Result<std::shared_ptr<baseProvider>> ParseProxyProvider(const std::string& name,
                                                         const yaml::Mapping& mapping,
                                                         constant::TunnelPtr tunnel) {
    structure::Decoder decoder({"provider", true, &structure::DefaultKeyNormalizer});
    proxyProviderSchema schema;
    if (Error err = decoder.Decode(mapping, &schema)) return err;
    const healthCheckSchema& hcs = schema.HealthCheck;
    auto expected = utils::NewUnsignedRanges<uint16_t>(hcs.ExpectedStatus);
    if (!expected) return expected.Err();

    int64_t interval = 0;
    // A disabled check gets interval 0 whatever is configured; an enabled one without an interval
    // gets 300 seconds.
    if (hcs.Enable) interval = hcs.Interval == 0 ? 300 : hcs.Interval;
    auto hc =
        NewHealthCheck({}, hcs.Url, static_cast<uint32_t>(std::clamp<int64_t>(hcs.Timeout, 0, UINT32_MAX)),
                       static_cast<uint32_t>(std::clamp<int64_t>(interval, 0, kMaxIntervalSeconds)), hcs.Lazy,
                       std::move(*expected));

    auto parser = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                   schema.DialerProxy, schema.Override, schema.AgeSecretKey);
    if (!parser) return parser.Err();

    std::vector<yaml::Mapping> payload;
    payload.reserve(schema.Payload.size());
    for (const auto& entry : schema.Payload) {
        yaml::Mapping m;
        // Entries arrive as std::map, so the keys are appended in sorted order, not as written.
        for (const auto& [key, value] : entry) m.Append(key, value);
        payload.push_back(std::move(m));
    }

    auto vehicle = resource::NewVehicle(
        {schema.Type, schema.Path, schema.URL, schema.Proxy, schema.Header.value_or(http::Header{}),
         kDownloadTimeout, schema.SizeLimit > 0 ? schema.SizeLimit : kMaxPayloadBytes, "proxies"});
    if (!vehicle) return vehicle.Err();
    // A successful result holding null means the type has no vehicle; only "inline" may go on from
    // here.
    if (!*vehicle) {
        if (schema.Type != "inline") return gofmt::Errorf("%w: %s", ErrUnsupportVehicleType, schema.Type);
        auto p = NewInlineProvider(name, std::move(payload), *parser, std::move(hc));
        if (!p) return p.Err();
        return std::shared_ptr<baseProvider>(std::move(*p));
    }
    // A negative interval becomes 0.
    const int64_t refresh = std::clamp<int64_t>(schema.Interval, 0, kMaxIntervalSeconds);
    auto p = NewProxySetProvider(name, std::chrono::seconds(refresh), std::move(payload), std::move(*parser),
                                 std::move(*vehicle), std::move(hc));
    if (!p) return p.Err();
    return std::shared_ptr<baseProvider>(std::move(*p));
}

}  // namespace core::adapter::provider
