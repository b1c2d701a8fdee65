#include "app/views/whitelist/view_models.h"

#include <QQmlEngine>

#include "app/common/firewall.h"
#include "app/common/net/firewall_client.h"
#include "app/common/strings.h"
#include "app/providers/config.h"
#include "app/state/global_state.h"
#include "app/views/config/view_models.h"
#include "app_localizations.h"

namespace app::views::whitelist {

namespace p = app::providers;
using models::WhitelistService;

namespace {

const l10n::AppLocalizations& Texts() { return l10n::currentAppLocalizations(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Said on the page while neither service has an address, so no run can reach one.
bool NoService() {
    const auto& origins = common::net::zelkServiceOrigins();
    return origins.zelk.empty() && origins.mosk.empty();
}
std::string Str(const QString& s) { return s.toStdString(); }

ZelkTokenKind KindOf(const QString& name) {
    return name == "mosk" ? ZelkTokenKind::mosk : ZelkTokenKind::zelk;
}
QString NameOf(ZelkTokenKind kind) { return kind == ZelkTokenKind::mosk ? "mosk" : "zelk"; }

// The Mosk scheduler's fixed interval, in seconds.
constexpr int kMoskIntervalSeconds = 900;

p::Container& ContainerOrDefault() {
    if (auto* c = config::viewContainer()) return *c;
    static p::Container* detached = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *detached;
}

}  // namespace

// ---- The schedulers ----

WhitelistRuns& WhitelistRuns::instance() {
    static WhitelistRuns* runs = new WhitelistRuns;
    return *runs;
}

void WhitelistRuns::attach(p::WhitelistScheduler* zelk, p::WhitelistScheduler* mosk) {
    zelk_ = zelk;
    mosk_ = mosk;
    const int generation = ++generation_;
    // A scheduler keeps its listeners; those of a detached pair go quiet.
    for (auto* s : {zelk, mosk}) {
        if (!s) continue;
        s->onState([this, generation](const models::ZelkFirewallState&) {
            if (generation == generation_) emit changed();
        });
    }
    emit changed();
}

models::ZelkFirewallState WhitelistRuns::zelk() const {
    return zelk_ ? zelk_->state() : models::ZelkFirewallState{};
}
models::ZelkFirewallState WhitelistRuns::mosk() const {
    return mosk_ ? mosk_->state() : models::ZelkFirewallState{};
}

void WhitelistRuns::whitelist(bool zelk, bool mosk) {
    if (zelk && zelk_) zelk_->whitelist();
    if (mosk && mosk_) mosk_->whitelist();
}

void WhitelistRuns::query() {
    if (zelk_) zelk_->query();
}

// ---- The page ----

WhitelistModel::WhitelistModel(QObject* parent) : WhitelistModel(ContainerOrDefault(), parent) {}

WhitelistModel::WhitelistModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {
    auto bump = [this] {
        ++revision_;
        emit changed();
    };
    subs_.push_back(container_->listenAny(p::zelkFirewallSettingProvider.key, bump));
    connect(&WhitelistRuns::instance(), &WhitelistRuns::changed, this, bump);
}

ZelkFirewallProps WhitelistModel::props() const { return container_->read(p::zelkFirewallSettingProvider); }

WhitelistSummary WhitelistModel::summary() const {
    auto& runs = WhitelistRuns::instance();
    return models::buildWhitelistSummary(props(), runs.zelk(), runs.mosk());
}

void WhitelistModel::write(const ZelkFirewallProps& next) {
    container_->notifier<p::ZelkFirewallSetting>(p::zelkFirewallSettingProvider)
        ->update([&](const ZelkFirewallProps&) { return next; });
}

QVariantMap WhitelistModel::overview() const {
    const WhitelistSummary s = summary();
    const Overview o = WhitelistOverviewOf(s);
    QVariantList meta;
    for (const auto& item : OverviewMetaOf(s, models::DateTime::now()))
        meta.push_back(QVariantMap{{"label", Q(item.label)}, {"pill", Q(item.pill)}});
    return {{"icon", Q(o.icon)},
            {"text", Q(o.text)},
            {"tone", Q(o.tone)},
            {"running", s.anyRunning},
            {"actionsEnabled", ActionsEnabled(s)},
            {"hasZelk", s.hasZelk()},
            {"hasMosk", s.hasMosk()},
            {"serviceNotice", NoService() ? Q(Texts().whitelistNoService()) : QString()},
            {"serviceNoticeDesc", NoService() ? Q(Texts().whitelistNoServiceDesc()) : QString()},
            {"meta", meta}};
}

QVariantMap WhitelistModel::settings() const {
    const auto p = props();
    return {{"enable", p.enable},
            {"pollSeconds", QString::number(p.pollSeconds)},
            {"pollText", Q(Texts().secondsCount(static_cast<double>(p.pollSeconds)))},
            {"moskIntervalText", Q(Texts().whitelistMoskInterval(kMoskIntervalSeconds))}};
}

QVariantList WhitelistModel::rows() const {
    const auto p = props();
    QVariantList out;
    for (ZelkTokenKind kind : {ZelkTokenKind::zelk, ZelkTokenKind::mosk}) {
        const auto& list = EntriesOf(p, kind);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string label = models::ZelkToken(list[i].token).label();
            out.push_back(QVariantMap{{"kind", NameOf(kind)},
                                      {"index", static_cast<int>(i)},
                                      {"token", Q(list[i].token)},
                                      {"name", Q(list[i].name)},
                                      {"title", Q(EntryTitleOf(list[i]))},
                                      {"subtitle", Q(KindLabelOf(kind) + " · " + label)}});
        }
    }
    return out;
}

QVariantList WhitelistModel::cards() const {
    QVariantList out;
    for (const auto& status : summary().entries) {
        if (!status.result) continue;
        const auto& r = *status.result;
        QVariantList chips;
        for (const auto& e : r.whitelist) {
            chips.push_back(QVariantMap{
                {"text", Q(e.slot ? e.ip + " · " + std::to_string(*e.slot) : e.ip)},
                {"current", common::sameC24(e.ip, r.currentIp)},
                {"slot", e.slot.has_value()},
            });
        }
        const auto usage = UsageOf(r);
        out.push_back(QVariantMap{
            {"service", status.service == WhitelistService::mosk ? "mosk" : "zelk"},
            {"title", Q(EntryTitleOf(status.entry))},
            {"chip", Q(ChipTextOf(r.type))},
            {"tone", Q(ToneOf(r.type))},
            {"summary", Q(ResultSummaryOf(r))},
            {"hasUsage", usage.has_value()},
            {"usageRatio", usage ? usage->ratio : 0.0},
            {"usageText", usage ? Q(usage->text) : QString()},
            {"chips", chips},
        });
    }
    return out;
}

void WhitelistModel::setEnable(bool enable) { write(props().copyWith({.enable = enable})); }

QString WhitelistModel::validatePollSeconds(const QString& text) const {
    return Q(ValidatePollSeconds(Str(text)));
}

bool WhitelistModel::setPollSeconds(const QString& text) {
    if (!ValidatePollSeconds(Str(text)).empty()) return false;
    write(props().copyWith({.pollSeconds = std::stoll(common::trim(Str(text)))}));
    return true;
}

void WhitelistModel::whitelistNow() {
    const auto s = summary();
    if (!ActionsEnabled(s)) return;
    WhitelistRuns::instance().whitelist(s.hasZelk(), s.hasMosk());
}

void WhitelistModel::queryZelk() {
    const auto s = summary();
    if (!ActionsEnabled(s) || !s.hasZelk()) return;
    WhitelistRuns::instance().query();
}

QString WhitelistModel::kindLabel(const QString& kind) const { return Q(KindLabelOf(KindOf(kind))); }

QString WhitelistModel::tokenHint(const QString& kind) const {
    return KindOf(kind) == ZelkTokenKind::mosk ? "token_xxxx"
                                               : Q(std::string(common::kZelkTokenPrefix) + "xxx");
}

int WhitelistModel::tokenLimit(const QString& kind) const {
    return KindOf(kind) == ZelkTokenKind::mosk ? 2048 : 512;
}

std::optional<ZelkTokenEntry> WhitelistModel::entryAt(const QString& kind, int index) const {
    const auto p = props();
    const auto& list = EntriesOf(p, KindOf(kind));
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return std::nullopt;
    return list[static_cast<std::size_t>(index)];
}

QString WhitelistModel::validateToken(const QString& text, const QString& kind, const QString& editedKind,
                                      int editedIndex) const {
    const auto edited = entryAt(editedKind, editedIndex);
    const auto taken = TokensOf(props(), KindOf(kind), edited, KindOf(editedKind));
    return Q(ValidateToken(Str(text), KindOf(kind), taken));
}

QString WhitelistModel::submitEntry(const QString& kind, const QString& token, const QString& name,
                                    const QString& editedKind, int editedIndex) {
    if (const QString refused = validateToken(token, kind, editedKind, editedIndex); !refused.isEmpty())
        return refused;
    const ZelkTokenKind k = KindOf(kind);
    // A stored entry keeps its kind.
    const auto edited = editedIndex >= 0 ? entryAt(editedKind, editedIndex) : std::nullopt;
    if (editedIndex >= 0 && KindOf(editedKind) != k) return {};
    ZelkTokenEntry entry;
    entry.token = common::trim(Str(token));
    entry.name = common::trim(Str(name));
    const auto p = props();
    const auto applied = ApplyEntry(EntriesOf(p, k), edited, entry, DuplicateMessageOf(k));
    if (!applied.error.empty()) {
        state::dialogs().showNotifier(applied.error, enums::MessageLevel::error);
        return Q(applied.error);
    }
    write(WithEntries(p, k, applied.entries));
    return {};
}

QString WhitelistModel::deleteTip(const QString& kind) const {
    return Q(Texts().deleteTip(KindLabelOf(KindOf(kind))));
}

void WhitelistModel::deleteEntry(const QString& kind, int index) {
    const auto entry = entryAt(kind, index);
    if (!entry) return;
    const auto p = props();
    write(WithEntries(p, KindOf(kind), DeleteEntry(EntriesOf(p, KindOf(kind)), *entry)));
}

void registerQmlTypes() { qmlRegisterType<WhitelistModel>("ZelkVarnel.Whitelist", 1, 0, "WhitelistModel"); }

}  // namespace app::views::whitelist
