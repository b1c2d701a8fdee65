#include "app/models/core.h"

#include <algorithm>
#include <cctype>

#include "app/common/format.h"
#include "app/common/strings.h"
#include "app/models/record_json.h"

namespace app::models {

namespace {

// The core writes the usage figures with capitalised keys.
struct FromCore : Plain {
    static void read(std::optional<SubscriptionInfo>& out, const Json* v, std::string_view key) {
        if (v && !v->is_object()) WrongKind(key, "object", *v);
        out = subscriptionInfoFormCore(v);
    }
};

// Groups are read with the lenient kind parser: any case, and the core's kind names.
struct LenientGroupType : Plain {
    static void read(GroupType& out, const Json* v, std::string_view key) {
        if (!v) throw enums::FormatError(enums::MissingValueMessage<GroupType>());
        out = GroupType::parse(Decode<std::string>(*v, key));
    }
};

// A log line carries the time the app received it, whatever it says.
struct TimeOfReading : Plain {
    static void read(std::string& out, const Json*, std::string_view) { out = logTimeText(); }
};

// Traffic counters keep the number as it came; whole numbers are written back as integers.
struct TrafficNumber : Plain {
    static Json write(double v) {
        if (std::trunc(v) == v && std::abs(v) < 9.0e15) return Json(static_cast<std::int64_t>(v));
        return Json(v);
    }
};

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool Contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

ZV_RECORD_IMPL(InitParams)
ZV_RECORD_JSON_WRITER_IMPL(InitParams)
ZV_RECORD_IMPL(SetupParams)
ZV_RECORD_JSON_WRITER_IMPL(SetupParams)
ZV_RECORD_IMPL(UpdateParams)
ZV_RECORD_JSON_WRITER_IMPL(UpdateParams)
ZV_RECORD_IMPL(ChangeProxyParams)
ZV_RECORD_JSON_WRITER_IMPL(ChangeProxyParams)
ZV_RECORD_IMPL(ProxiesData)
ZV_RECORD_JSON_IMPL(ProxiesData)
ZV_RECORD_IMPL(ExternalProvider)
ZV_RECORD_JSON_IMPL(ExternalProvider)
ZV_RECORD_IMPL(Delay)
ZV_RECORD_JSON_IMPL(Delay)
ZV_RECORD_IMPL(CoreEvent)
ZV_RECORD_JSON_IMPL(CoreEvent)
ZV_RECORD_IMPL(Group)
ZV_RECORD_JSON_IMPL(Group)
ZV_RECORD_IMPL(Metadata)
ZV_RECORD_JSON_IMPL(Metadata)
ZV_RECORD_IMPL(TrackerInfo)
ZV_RECORD_JSON_IMPL(TrackerInfo)
ZV_RECORD_IMPL(Log)
ZV_RECORD_JSON_IMPL(Log)
ZV_RECORD_IMPL(LogsState)
ZV_RECORD_IMPL(TrackerInfosState)
ZV_RECORD_IMPL(TrafficShow)
ZV_RECORD_IMPL(Traffic)
ZV_RECORD_JSON_IMPL(Traffic)
ZV_RECORD_IMPL(DelayState)
ZV_RECORD_IMPL(NavigationItem)
ZV_RECORD_IMPL(IconButtonData)
ZV_RECORD_IMPL(UpdatingMessage)
ZV_RECORD_IMPL(Field)

const ProxiesData& ProxiesData::empty() {
    static const ProxiesData v;
    return v;
}

std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json* json) {
    if (!json) return std::nullopt;
    auto figure = [&](const char* key) -> std::int64_t {
        const Json* v = Lookup(*json, key);
        return v ? ReadInt(*v, key) : 0;
    };
    return SubscriptionInfo{.upload = figure("Upload"),
                            .download = figure("Download"),
                            .total = figure("Total"),
                            .expire = figure("Expire")};
}

std::string ExternalProvider::updatingKey() const { return "provider_" + name; }

std::string Group::getCurrentSelectedName(const std::string& proxyName) const {
    std::string selection = proxyName;
    if (!selection.empty() && !all.empty() &&
        std::none_of(all.begin(), all.end(), [&](const Proxy& p) { return p.name == proxyName; }))
        selection.clear();
    if (type.isComputedSelected()) return now && !now->empty() ? *now : selection;
    if (!selection.empty()) return selection;
    return now.value_or("");
}

std::optional<Group> GroupsExt::getGroup(const List<Group>& groups, std::string_view name) {
    for (const auto& g : groups)
        if (g.name == name) return g;
    return std::nullopt;
}

std::string TrackerInfo::title() const {
    return metadata.host.empty() ? metadata.destinationIP : metadata.host;
}

std::string TrackerInfo::progressText() const {
    std::string text = metadata.process;
    if (metadata.uid != 0) text += "(" + std::to_string(metadata.uid) + ")";
    return common::trim(text);
}

std::string TrackerInfo::desc() const {
    std::string text = metadata.network + "://";
    std::string hosts;
    for (const std::string* part : {&metadata.host, &metadata.destinationIP}) {
        if (part->empty()) continue;
        hosts += (hosts.empty() ? "" : "/") + *part;
    }
    return text + hosts + ":" + metadata.destinationPort;
}

std::string logTimeText() { return common::showFull(DateTime::now()); }

Log Log::app(std::string payload) {
    return Log{.logLevel = LogLevel::info, .payload = std::move(payload), .dateTime = logTimeText()};
}

List<Log> LogsState::list() const {
    if (query.empty() && keywords.empty()) return logs;
    const std::string search = Lower(query);
    std::vector<Log> out;
    for (const auto& log : logs) {
        const std::string_view level = NameOf(log.logLevel);
        if (!std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == level; }))
            continue;
        if (search.empty() || Contains(Lower(log.payload), search) || Contains(level, search))
            out.push_back(log);
    }
    return List<Log>(std::move(out));
}

List<TrackerInfo> TrackerInfosState::list() const {
    const std::string search = common::trim(Lower(query));
    if (search.empty() && keywords.empty()) return trackerInfos;
    std::vector<TrackerInfo> out;
    for (const auto& info : trackerInfos) {
        const auto& m = info.metadata;
        const bool keywordsPass = std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
            return k == m.process ||
                   std::find(info.chains.begin(), info.chains.end(), k) != info.chains.end();
        });
        if (!keywordsPass) continue;
        if (!search.empty()) {
            std::string chains;
            for (const auto& c : info.chains) chains += c;
            const bool hit = Contains(Lower(m.network), search) || Contains(Lower(m.host), search) ||
                             Contains(Lower(m.destinationIP), search) || Contains(Lower(m.process), search) ||
                             Contains(Lower(chains), search);
            if (!hit) continue;
        }
        out.push_back(info);
    }
    return List<TrackerInfo>(std::move(out));
}

std::string TrafficShow::show() const { return value + unit; }

TrafficShow traffic(double bytes) {
    double v = bytes;
    std::size_t unit = 0;
    while (v >= 1024 && unit < 4) {
        v /= 1024;
        ++unit;
    }
    return TrafficShow{.value = common::fixed(v), .unit = std::string(TrafficUnit::kNames[unit])};
}

const Traffic& Traffic::zero() {
    static const Traffic v;
    return v;
}

std::string Traffic::desc() const {
    return traffic(up).show() + " \xE2\x86\x91 " + traffic(down).show() + " \xE2\x86\x93";
}

const Traffic& safeLast(const List<Traffic>& traffics) {
    return traffics.empty() ? Traffic::zero() : traffics.back();
}

int DelayState::compareTo(const DelayState& other) const {
    auto classOf = [](std::int64_t d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
    const int a = classOf(delay), b = classOf(other.delay);
    if (a != b) return a < b ? -1 : 1;
    if (delay != other.delay) return delay < other.delay ? -1 : 1;
    if (group != other.group) return group ? -1 : 1;
    return 0;
}

}  // namespace app::models
