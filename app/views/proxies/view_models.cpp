/*
 * Backs the proxies screen in QML with groups, cards and external providers, and carries the
 * user's actions back to the state container. Changes of the watched state are gathered into one
 * queued rebuild, which refreshes the cached groups and names and then emits the signals; the
 * getters combine that cache with values read from the container when called. Layout questions go
 * to the free rule functions after conversion between Qt and standard types. Actions write through
 * the container's notifiers, and asynchronous callbacks that use the model hold a weak reference
 * to alive_ to notice its destruction.
 */
#include "app/views/proxies/view_models.h"

#include <QColor>
#include <QQmlEngine>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/core/core_controller.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/providers/state/proxies.h"
#include "app/state/global_state.h"
#include "app/system/picker.h"
#include "app/views/config/view_models.h"
#include "app/views/common/relative_time.h"
#include "app/l10n/user_facing.h"
#include "app_localizations.h"

namespace app::views::proxies {

namespace p = app::providers;
namespace a = app::providers::actions;
using common::commonPrint;
using models::GroupType;

namespace {

// Looked up at each use rather than kept, so a text is built with the localisation current at that
// moment.
const l10n::AppLocalizations& Msg() { return l10n::currentAppLocalizations(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }
template <class E>
QString NameQ(E e) {
    // fromLatin1 gets only a pointer and reads up to a NUL, so the enum names have to be
    // NUL-terminated Latin-1.
    return QString::fromLatin1(enums::NameOf(e).data());
}

// The kind decides what a tap does: a selector takes any member, an automatic group can be pinned
// and unpinned, and a fixed group takes no choice, which select() answers with a notice.
GroupKind KindOf(GroupType t) {
    if (t == GroupType::Selector) return GroupKind::selector;
    if (t == GroupType::URLTest || t == GroupType::Fallback) return GroupKind::automatic;
    return GroupKind::fixed;
}

// Maps the stored setting to the enum of the layout rules; a value other than shrink or min counts
// as expand.
ProxyCardType CardOf(models::ProxyCardType t) {
    if (t == models::ProxyCardType::shrink) return ProxyCardType::shrink;
    if (t == models::ProxyCardType::min) return ProxyCardType::min;
    return ProxyCardType::expand;
}

// As with the card type, the last return is the default: what is neither loose nor tight is laid
// out as standard.
ProxiesLayout LayoutOf(models::ProxiesLayout l) {
    if (l == models::ProxiesLayout::loose) return ProxiesLayout::loose;
    if (l == models::ProxiesLayout::tight) return ProxiesLayout::tight;
    return ProxiesLayout::standard;
}

// These strings reach QML as the "badge" entry of a proxy; an empty one means no badge.
const char* BadgeName(Badge b) {
    switch (b) {
        case Badge::check:
            return "check";
        case Badge::pin:
            return "pin";
        case Badge::mutedPin:
            return "mutedPin";
        default:
            return "";
    }
}

// An entry that does not convert to a number becomes 0, so the result always has the length of the
// input.
std::vector<double> Doubles(const QVariantList& l) {
    std::vector<double> out;
    out.reserve(l.size());
    for (const auto& v : l) out.push_back(v.toDouble());
    return out;
}

QVariantList Variants(const std::vector<double>& v) {
    QVariantList out;
    for (double d : v) out.append(d);
    return out;
}

}  // namespace

// QML creates the element with nothing but a parent, so this constructor has to find the container
// itself.
ProxiesModel::ProxiesModel(QObject* parent) : ProxiesModel(config::viewContainerOrDetached(), parent) {}

// Only the container's address is kept, so it must outlive the model.
ProxiesModel::ProxiesModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    auto bump = [this] { scheduleChanged(); };
    // The keys whose changes rebuild the view. A getter that starts to read state not covered by
    // them would show old values until something else changes.
    for (const auto& key :
         {p::currentGroupsStateProvider.key, p::queryProvider(models::QueryTag::proxies).key,
          p::selectedMapProvider.key, p::delayDataSourceProvider.key, p::pendingDelayTestsProvider.key,
          p::proxiesStyleSettingProvider.key, a::currentProfileProvider.key, p::providersProvider.key,
          p::updatingKeysProvider.key, p::appSettingProvider.key, p::groupsProvider.key,
          p::loadingProvider(models::LoadingTag::proxies).key}) {
        subs_.push_back(container_->listenAny(key, bump));
    }
    // Filled at once so the getters have data before the first queued rebuild. Setting names_ and
    // hasProviders_ here also keeps that rebuild from reporting a change when nothing moved.
    groups_ = shownGroups();
    for (const auto& g : groups_) names_.append(Q(g.name));
    hasProviders_ = !container_->read(p::providersProvider).empty();
    // Still needed after the direct fill, because the queued run is what stores a first current
    // group.
    scheduleChanged();
}

ProxiesModel::~ProxiesModel() {
    *alive_ = false;
    // The listeners capture this, so they go first. Callbacks already under way are stopped by
    // their weak references, which expire with alive_.
    subs_.clear();
}

std::vector<models::Group> ProxiesModel::shownGroups() const {
    // The filtered groups are keyed by the search text, so the query is read first.
    const auto query = container_->read(p::queryProvider(models::QueryTag::proxies));
    const auto state = container_->read(p::filterGroupsStateProvider(query));
    return std::vector<models::Group>(state.value.begin(), state.value.end());
}

// After the current turn, as one rebuild for a burst of changes; the tab follows the group list,
// and a stored current group that is not among it gives way to the first (stored then).
void ProxiesModel::scheduleChanged() {
    // While a rebuild is queued, further changes need no work: the queued run reads the state only
    // when it starts and so sees them all.
    if (changePending_) return;
    changePending_ = true;
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (alive.expired()) return;
            // Cleared before anything is read or emitted, so a change caused by the signals or by
            // the store below queues a fresh rebuild instead of being lost.
            changePending_ = false;
            groups_ = shownGroups();
            QStringList shownNames;
            for (const auto& g : groups_) shownNames.append(Q(g.name));
            // Compared before names_ is overwritten; the narrower signal is then sent only when
            // names or their order differ.
            const bool namesMoved = shownNames != names_;
            names_ = shownNames;
            const bool had = hasProviders_;
            hasProviders_ = !container_->read(p::providersProvider).empty();
            ++revision_;
            // Emitted after the cached lists are replaced, so handlers that call the getters see
            // the new groups.
            emit changed();
            if (namesMoved) emit groupNamesChanged();
            if (had != hasProviders_) emit hasProvidersChanged();
            std::vector<std::string> names;
            for (const auto& g : groups_) names.push_back(g.name);
            const auto profile = container_->read(a::currentProfileProvider);
            // The current group name belongs to a profile; without one there is nowhere to store
            // it.
            if (!profile) return;
            const auto start = TabStartOf(names, profile->currentGroupName);
            if (start.store) {
                // names[0] exists here because TabStartOf does not ask for a store on an empty
                // list. Once the stored name is in the list, later rebuilds skip this write.
                container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateCurrentGroupName(names[0]);
            }
        },
        Qt::QueuedConnection);
}

// The style getters hand enum values to QML by name, and setStyle() takes names of the same enums
// back.
QString ProxiesModel::styleType() const { return NameQ(container_->read(p::proxiesStyleSettingProvider).type); }
QString ProxiesModel::sortType() const { return NameQ(container_->read(p::proxiesStyleSettingProvider).sortType); }
QString ProxiesModel::layout() const { return NameQ(container_->read(p::proxiesStyleSettingProvider).layout); }
QString ProxiesModel::iconStyle() const { return NameQ(container_->read(p::proxiesStyleSettingProvider).iconStyle); }
QString ProxiesModel::cardType() const { return NameQ(container_->read(p::proxiesStyleSettingProvider).cardType); }

// Reads the container directly; the cached hasProviders_ only tells the rebuild whether its signal
// is due.
bool ProxiesModel::hasProviders() const { return !container_->read(p::providersProvider).empty(); }

bool ProxiesModel::loading() const { return container_->read(p::loadingProvider(models::LoadingTag::proxies)); }

QStringList ProxiesModel::groupNames() const { return names_; }

// Uses the same rule as the rebuild, so a missing or unknown stored group already shows the first
// tab before the correction is stored.
int ProxiesModel::currentIndex() const {
    std::vector<std::string> names;
    for (const auto& g : groups_) names.push_back(g.name);
    const auto profile = container_->read(a::currentProfileProvider);
    return TabStartOf(names, profile ? profile->currentGroupName : std::nullopt).index;
}

QVariantMap ProxiesModel::textHeightsMap() const {
    return {{"bodyMedium", heights_.bodyMedium},
            {"bodySmall", heights_.bodySmall},
            {"labelSmall", heights_.labelSmall},
            {"titleMedium", heights_.titleMedium}};
}

void ProxiesModel::setTextHeights(const QVariantMap& m) {
    // Works on a copy so that the old values remain for the comparison below.
    TextHeights t = heights_;
    auto take = [&m](const char* key, double& field) {
        // A key missing from the map keeps its present height, and a value that is not a number
        // turns into 0 and is dropped by the range check. Accepted heights lie strictly between 0
        // and 1000.
        const double v = m.value(key, field).toDouble();
        if (v > 0 && v < 1000) field = v;
    };
    take("bodyMedium", t.bodyMedium);
    take("bodySmall", t.bodySmall);
    take("labelSmall", t.labelSmall);
    take("titleMedium", t.titleMedium);
    // No signal when nothing changed; otherwise a QML handler that measures again on the signal
    // could keep calling back.
    if (t.bodyMedium == heights_.bodyMedium && t.bodySmall == heights_.bodySmall &&
        t.labelSmall == heights_.labelSmall && t.titleMedium == heights_.titleMedium)
        return;
    heights_ = t;
    emit textHeightsChanged();
}

double ProxiesModel::itemHeight() const {
    return ItemHeight(CardOf(container_->read(p::proxiesStyleSettingProvider).cardType), heights_);
}

double ProxiesModel::listHeaderHeight() const { return ListHeaderHeight(heights_); }

// The pointer leads into groups_ and holds only until the next rebuild replaces that vector, so it
// must not be kept for a callback.
const models::Group* ProxiesModel::groupOf(const std::string& name) const {
    for (const auto& g : groups_) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

QVariantList ProxiesModel::groups() const {
    auto& c = *container_;
    // Without a profile every group counts as folded.
    const auto profile = c.read(a::currentProfileProvider);
    QVariantList out;
    for (const auto& g : groups_) {
        // No selected proxy is passed to QML as an empty string.
        const auto selected = c.read(p::selectedProxyNameProvider(g.name));
        out.append(QVariantMap{{"name", Q(g.name)},
                               {"type", NameQ(g.type)},
                               {"icon", Q(g.icon)},
                               {"testUrl", g.testUrl ? Q(*g.testUrl) : QString()},
                               {"selected", selected ? Q(*selected) : QString()},
                               {"count", static_cast<int>(g.all.size())},
                               {"unfolded", profile && profile->unfoldSet.contains(g.name)},
                               {"testing", testing_.count(g.name) > 0}});
    }
    return out;
}

QVariantList ProxiesModel::proxies(const QString& groupName) const {
    const auto* g = groupOf(groupName.toStdString());
    // QML may still ask for a group that a rebuild has just removed; it gets an empty list.
    if (!g) return {};
    auto& c = *container_;
    const auto kind = KindOf(g->type);
    // The badge needs both names: stored is the choice kept for the group, selected the proxy in
    // use. In an automatic group with A stored and B selected, A gets the muted pin and B the
    // check.
    const auto stored = c.read(p::proxyNameProvider(g->name));
    const auto selected = c.read(p::selectedProxyNameProvider(g->name));
    QVariantList out;
    for (const auto& proxy : g->all) {
        // Delays are keyed by name and test URL, so one proxy can show different results in groups
        // with different URLs. No result leaves the delay invalid and its text empty, unlike 0 or
        // -1, which read as a timeout.
        const auto delay = c.read(p::delayProvider(proxy.name, g->testUrl));
        QVariantMap m{{"name", Q(proxy.name)},
                      {"type", Q(proxy.type)},
                      {"desc", Q(c.read(p::proxyDescProvider(proxy)))},
                      {"selected", selected && *selected == proxy.name},
                      {"badge", QString::fromLatin1(BadgeName(BadgeOf(kind, stored, selected, proxy.name)))},
                      {"pending", c.read(p::delayTestPendingProvider(proxy.name, g->testUrl))},
                      {"delay", delay ? QVariant(static_cast<double>(*delay)) : QVariant()},
                      {"delayText", delay ? Q(DelayText(*delay, Msg().timeout())) : QString()},
                      {"delayColor", delay ? QVariant(QColor::fromRgba(DelayArgb(*delay))) : QVariant()}};
        out.append(m);
    }
    return out;
}

int ProxiesModel::columns(double width) const {
    // Never below 1, so the result can be used as a divisor for rows.
    return std::max(1, ColumnsOf(width, LayoutOf(container_->read(p::proxiesStyleSettingProvider).layout)));
}

double ProxiesModel::scrollToSelectedOffset(int columns, const QString& groupName) const {
    const auto* g = groupOf(groupName.toStdString());
    // Stays empty when the group is unknown, nothing is selected or the selected name is not a
    // member; the rule then returns the offset of the first row.
    std::optional<int> index;
    if (g) {
        const auto selected = container_->read(p::selectedProxyNameProvider(g->name));
        // Having selected in the loop condition ends the search at once when there is none, so it
        // is never dereferenced empty.
        for (std::size_t i = 0; selected && i < g->all.size(); ++i) {
            if (g->all[i].name == *selected) {
                index = static_cast<int>(i);
                break;
            }
        }
    }
    return ScrollToSelectedOffset(columns, index, CardOf(container_->read(p::proxiesStyleSettingProvider).cardType),
                                  heights_);
}

QVariantList ProxiesModel::groupOffsets(int columns) const {
    const auto profile = container_->read(a::currentProfileProvider);
    // One entry per shown group in the order of groups_, so an index into the result is also a
    // group index. An unfolded group adds its rows to the offset of the next: five cards in two
    // columns count as three rows.
    std::vector<ListGroup> list;
    for (const auto& g : groups_) {
        list.push_back({g.name, static_cast<int>(g.all.size()), profile && profile->unfoldSet.contains(g.name)});
    }
    return Variants(GroupOffsetsOf(list, columns, CardOf(container_->read(p::proxiesStyleSettingProvider).cardType),
                                   heights_)
                        .offsets);
}

QVariant ProxiesModel::headerScrollTarget(double top, double pos, double visible, double minExtent,
                                          double maxExtent) const {
    const auto t = HeaderScrollTarget(top, ListHeaderHeight(heights_), pos, visible, minExtent, maxExtent);
    // An invalid value tells QML that the header is already fully visible and no scrolling is
    // needed.
    return t ? QVariant(*t) : QVariant();
}

QVariantMap ProxiesModel::tabExtents(const QVariantList& labelWidths, double minWidth, double padding) const {
    // QML keeps this map and passes it back to revealOffset(), so the keys "widths" and "starts"
    // must match there.
    const auto e = TabExtentsOf(Doubles(labelWidths), minWidth, padding);
    return {{"widths", Variants(e.widths)}, {"starts", Variants(e.starts)}, {"total", e.total}};
}

double ProxiesModel::edgeFade(double maxScrollExtent, double offset) const { return EdgeFade(maxScrollExtent, offset); }

QVariant ProxiesModel::revealOffset(const QVariantMap& extents, int index, double viewport, double minExtent,
                                    double maxExtent) const {
    TabExtents e;
    e.widths = Doubles(extents.value("widths").toList());
    e.starts = Doubles(extents.value("starts").toList());
    // The lists come back through QML and are read by the same index, so unequal lengths give no
    // offset.
    if (e.starts.size() != e.widths.size()) return {};
    const auto o = RevealOffset(e, index, viewport, minExtent, maxExtent);
    return o ? QVariant(*o) : QVariant();
}

void ProxiesModel::showGroup(int index) {
    // The index may come from a tab strip drawn before the last rebuild, so it is checked against
    // the present list.
    if (index < 0 || index >= static_cast<int>(groups_.size())) return;
    container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateCurrentGroupName(groups_[index].name);
}

void ProxiesModel::search(const QString& text) {
    // Only the query is written. The shown groups follow through the listener on its key and the
    // rebuild that it queues.
    container_->notifier<p::Query>(p::queryProvider(models::QueryTag::proxies))->setState(text.toStdString());
}

void ProxiesModel::setStyle(const QString& field, const QString& value) {
    auto props = container_->read(p::proxiesStyleSettingProvider);
    const std::string v = value.toStdString();
    bool ok = false;
    // Takes the enum type from the member it is given, so one lambda parses all five settings. A
    // name the enum does not know leaves the member and ok untouched.
    auto set = [&](auto& member) {
        using E = std::decay_t<decltype(member)>;
        if (auto e = enums::FromName<E>(v)) {
            member = *e;
            ok = true;
        }
    };
    if (field == "type") set(props.type);
    if (field == "sortType") set(props.sortType);
    if (field == "layout") set(props.layout);
    if (field == "iconStyle") set(props.iconStyle);
    if (field == "cardType") set(props.cardType);
    // An unknown field, an unknown value and a value already set all end here without a write.
    if (!ok || props == container_->read(p::proxiesStyleSettingProvider)) return;
    container_->notifier<p::ProxiesStyleSetting>(p::proxiesStyleSettingProvider)->setState(props);
}

void ProxiesModel::select(const QString& groupName, const QString& proxyName) {
    const auto* g = groupOf(groupName.toStdString());
    if (!g) return;
    // For an automatic group a tap on the pinned proxy gives an empty string: with A stored,
    // tapping A yields "" and tapping B yields "B". An empty string is therefore a valid choice
    // and goes on to the action.
    const auto choice = TapChoice(KindOf(g->type), container_->read(p::proxyNameProvider(g->name)),
                                  proxyName.toStdString());
    if (!choice) {
        state::dialogs().showNotifier(Msg().notSelectedTip(), enums::MessageLevel::warning);
        return;
    }
    container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->changeProxyDebounce(g->name, *choice);
}

bool ProxiesModel::delayTestGroup(const QString& groupName) {
    const auto* g = groupOf(groupName.toStdString());
    // The insert is also the lock: it fails while the group's test is running, so a second request
    // returns false and starts nothing.
    if (!g || !testing_.insert(g->name).second) return false;
    // Copies, because g points into groups_ and a rebuild may replace that before the test
    // settles.
    const std::string name = g->name;
    const std::vector<models::Proxy> all(g->all.begin(), g->all.end());
    // Queued rather than direct, so g stays valid for the call below while the "testing" mark
    // still reaches the view.
    scheduleChanged();
    std::weak_ptr<bool> alive = alive_;
    container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)
        ->delayTest(all, g->testUrl)
        .onSettled([this, alive, name](std::exception_ptr e) {
            // Logged before the alive check, since it uses only captured values and a failure is
            // worth recording even when the model is gone.
            if (e) commonPrint.log("delayTest " + name + " failed: " + common::compactError(e), enums::LogLevel::warning);
            if (alive.expired()) return;
            // Runs after success and failure alike; otherwise a failed group could not be tested
            // again.
            testing_.erase(name);
            scheduleChanged();
            emit delayTestFinished(Q(name));
        });
    return true;
}

void ProxiesModel::delayTestProxy(const QString& groupName, const QString& proxyName) {
    const auto* g = groupOf(groupName.toStdString());
    if (!g) return;
    for (const auto& proxy : g->all) {
        // The first proxy of that name is tested, and the return after it ends the loop. The
        // callback captures nothing, so it needs no alive check, and testing_ is left alone
        // because it marks whole groups.
        if (proxy.name != proxyName.toStdString()) continue;
        container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)
            ->delayTest({proxy}, g->testUrl)
            .onSettled([](std::exception_ptr e) {
                if (e) commonPrint.log("delayTest failed: " + common::compactError(e), enums::LogLevel::warning);
            });
        return;
    }
}

// The unfold set belongs to the current profile.
void ProxiesModel::toggleFold(const QString& groupName) {
    const auto profile = container_->read(a::currentProfileProvider);
    if (!profile) return;
    // The change is made on a copy of the names, from which a new profile is built and stored; the
    // view follows when the current profile changes.
    std::vector<std::string> names(profile->unfoldSet.items().begin(), profile->unfoldSet.items().end());
    const std::string name = groupName.toStdString();
    if (auto it = std::find(names.begin(), names.end(), name); it != names.end()) {
        names.erase(it);
    } else {
        names.push_back(name);
    }
    container_->notifier<p::Profiles>(p::profilesProvider)
        ->put(profile->copyWith({.unfoldSet = models::StrSet(std::move(names))}));
}

QVariantList ProxiesModel::providers() const {
    auto& c = *container_;
    // Taken once, so all the relative times in the list refer to the same moment.
    const auto now = common::DateTime::now();
    QVariantList out;
    for (const auto& pr : c.read(p::providersProvider)) {
        QStringList chips;
        // An update time of 0 means none is known, and the chip is left out, as is the count chip
        // when the count is 0.
        if (pr.updateAt.micros > 0) chips.append(Q(RelativeTimeText(pr.updateAt.micros, now.micros)));
        if (pr.count > 0) {
            const double n = static_cast<double>(pr.count);
            chips.append(Q(pr.type == "Rule" ? Msg().rulesCount(n) : Msg().proxiesCount(n)));
        }
        QVariantMap sub;
        if (pr.subscriptionInfo) {
            sub = {{"upload", static_cast<double>(pr.subscriptionInfo->upload)},
                   {"download", static_cast<double>(pr.subscriptionInfo->download)},
                   {"total", static_cast<double>(pr.subscriptionInfo->total)},
                   {"expire", static_cast<double>(pr.subscriptionInfo->expire)}};
        }
        // "sync" uses the same HTTP condition that updateProvider() checks. "hasSubscription" also
        // wants a total above 0, so the subscription map can be filled while the flag is false.
        out.append(QVariantMap{{"name", Q(pr.name)},
                               {"type", Q(pr.type)},
                               {"chips", chips},
                               {"sync", pr.vehicleType == "HTTP"},
                               {"hasSubscription", pr.subscriptionInfo && pr.subscriptionInfo->total > 0},
                               {"subscription", sub},
                               {"updating", c.read(p::isUpdatingProvider(pr.updatingKey()))}});
    }
    return out;
}

namespace {

// The update's refusal text, or the failure's user-facing text; empty when it passed.
common::Deferred<std::string> UpdateOne(p::Container& c, const models::ExternalProvider& provider) {
    // Captured by the callback and returned to the caller as two handles to one result. A failure
    // is turned into text, so callers only have to test for an empty string.
    common::Deferred<std::string> out;
    auto running = c.notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateProvider(provider);
    running.onDone([running, out]() mutable {
        if (running.error()) {
            out.complete(l10n::userFacingErrorMessage(running.error(), Msg()));
        } else {
            out.complete(running.get());
        }
    });
    return out;
}

}  // namespace

void ProxiesModel::updateProvider(const QString& name) {
    auto& c = *container_;
    for (const auto& pr : c.read(p::providersProvider)) {
        // Updates the first HTTP provider with this name; others are passed over without a
        // message.
        if (pr.name != name.toStdString() || pr.vehicleType != "HTTP") continue;
        auto done = UpdateOne(c, pr);
        done.onDone([this, alive = std::weak_ptr<bool>(alive_), done] {
            if (alive.expired()) return;
            const std::string message = done.get();
            // The groups are refreshed after a refusal too, before the message is shown.
            container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateGroupsDebounce();
            if (!message.empty()) state::dialogs().showMessage(message, Msg().tip());
        });
        return;
    }
}

void ProxiesModel::updateAllProviders() {
    auto& c = *container_;
    const auto list = c.read(p::providersProvider);
    // With no providers no callback would ever run, so providersUpdated is not emitted either.
    if (list.empty()) return;
    // Shared by the callbacks of all the updates, since this method returns before they finish.
    struct Run {
        std::size_t left = 0;
        QStringList failures;
    };
    auto run = std::make_shared<Run>();
    // Set to the full number before the first update starts, so one that completes at once cannot
    // bring the count to 0 early.
    run->left = list.size();
    std::weak_ptr<bool> alive = alive_;
    for (const auto& pr : list) {
        const std::string name = pr.name;
        auto done = UpdateOne(c, pr);
        done.onDone([this, alive, run, name, done] {
            const std::string message = done.get();
            if (!message.empty()) run->failures.append(Q(name + ": " + message));
            // The decrement comes first so that each completion counts. With three providers left
            // goes 2, 1, 0, and only the last callback goes on to refresh the groups and report
            // all failures together.
            if (--run->left > 0 || alive.expired()) return;
            container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateGroupsDebounce();
            if (!run->failures.isEmpty()) {
                state::dialogs().showMessage(run->failures.join("\n").toStdString(), Msg().tip());
            }
            emit providersUpdated(run->failures);
        });
    }
}

void ProxiesModel::sideLoadProvider(const QString& name) {
    std::weak_ptr<bool> alive = alive_;
    auto picked = system::picker().pickerFile();
    picked.onDone([this, alive, picked, name] {
        // A failed or cancelled pick ends quietly; no signal is sent.
        if (alive.expired() || picked.error() || !picked.get()) return;
        sideLoadProviderFile(name, QString::fromStdString(picked.get()->path));
    });
}

void ProxiesModel::sideLoadProviderFile(const QString& nameText, const QString& file) {
    namespace fs = std::filesystem;
    auto& c = *container_;
    const std::string name = nameText.toStdString();
    std::optional<models::ExternalProvider> provider;
    for (const auto& pr : c.read(p::providersProvider)) {
        if (pr.name == name) provider = pr;
    }
    // Without a known file path there is no place to write to, so nothing happens.
    if (!provider || !provider->path) return;
    // The common exit for failures once the provider is found: it logs, notifies, refreshes the
    // groups and emits sideLoaded with the message. It uses this, so callbacks may call it only
    // after their alive check.
    auto fail = [this, nameText](const std::string& message) {
        commonPrint.log("sideLoadExternalProvider " + nameText.toStdString() + ": " + message,
                        enums::LogLevel::warning);
        state::dialogs().showNotifier(message, enums::MessageLevel::error);
        container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateGroupsDebounce();
        emit sideLoaded(nameText, Q(message));
    };
    const auto profileId = c.read(p::currentProfileIdProvider);
    // The target is the provider's own path, not one the user picked. It must lie in the profile's
    // folder for its type before anything is read or written; a sibling folder or a link leading
    // out is refused.
    const fs::path target = *provider->path;
    const fs::path folder =
        profileId ? common::appPath().getProviderDirPath(*profileId, provider->type == "Rule" ? "rules" : "proxies")
                  : fs::path();
    if (!profileId || !IsInsideFolder(target, folder)) {
        fail("The provider's file lies outside the profile's providers folder");
        return;
    }
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable file through fail() instead
    // of throwing.
    const auto size = fs::file_size(file.toStdString(), ec);
    if (ec) {
        fail(ec.message());
        return;
    }
    // Checked before reading, because the whole file is held in memory. The shift by 20 divides by
    // 1,048,576 to name the limit in MB.
    if (size > kSideLoadLimit) {
        fail("The file is larger than " + std::to_string(kSideLoadLimit >> 20) + " MB");
        return;
    }
    std::string bytes;
    {
        std::ifstream in(file.toStdString(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A stream that could not be opened is neither good nor at its end, which is how that case
        // is caught.
        if (!in.good() && !in.eof()) {
            fail("The file cannot be read");
            return;
        }
    }
    auto keys = c.notifier<p::UpdatingKeys>(p::updatingKeysProvider);
    const std::string key = provider->updatingKey();
    // Marks the provider as updating. The token belongs to this run, and each path through the
    // callbacks that still has a live model must stop the key with it.
    const std::int64_t token = keys->start(key, models::UpdatingScope::core);
    auto* controller = c.read(a::coreHandlerProvider).controller;
    std::weak_ptr<bool> alive = alive_;
    // The core gets the content before the disk does, so a file it refuses leaves the stored one
    // as it was.
    auto loading = controller->sideLoadExternalProvider(bytes, name);
    // Everything is captured by value, as the locals are gone by the time the core answers.
    loading.onDone([this, alive, loading, keys, key, token, target, bytes, name, nameText, fail, controller] {
        if (alive.expired()) return;
        const std::string refused =
            loading.error() ? l10n::userFacingErrorMessage(loading.error(), Msg()) : loading.get();
        if (!refused.empty()) {
            keys->stop(key, token);
            fail(refused);
            return;
        }
        try {
            // Written from the bytes the core accepted, not read again from the picked file, which
            // may have changed since.
            common::writeFileAtomically(target, bytes);
        } catch (const std::exception& e) {
            keys->stop(key, token);
            fail(e.what());
            return;
        }
        // Read back from the core so that the list shows the details of the new content.
        auto fresh = controller->getExternalProvider(name);
        fresh.onDone([this, alive, fresh, keys, key, token, nameText] {
            // Needs only captured values, so it comes before the alive check and clears the mark
            // even if the model has gone.
            keys->stop(key, token);
            if (alive.expired()) return;
            // If reading back fails the old entry stays, but the load itself succeeded, so the
            // empty message that signals success is still sent.
            if (!fresh.error()) container_->notifier<p::Providers>(p::providersProvider)->setProvider(fresh.get());
            container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateGroupsDebounce();
            emit sideLoaded(nameText, QString());
        });
    });
}

void ProxiesModel::showSubscriptionInfo(const QString& name) {
    for (const auto& pr : container_->read(p::providersProvider)) {
        // Providers without subscription data are skipped, so no dialog opens for them.
        if (pr.name != name.toStdString() || !pr.subscriptionInfo) continue;
        const auto& s = *pr.subscriptionInfo;
        // Negative counts are shown as 0.
        auto bytes = [](std::int64_t n) { return models::traffic(static_cast<double>(std::max<std::int64_t>(0, n))).show(); };
        std::string text = Msg().upload() + ": " + bytes(s.upload) + "\n" + Msg().download() + ": " + bytes(s.download) +
                           "\n" + Msg().totalTraffic() + ": " + bytes(s.total);
        // The expiry is in seconds, hence the factor of 1,000,000 to microseconds. The first ten
        // characters of the ISO 8601 text are year, month and day; a value of 0 or less adds no
        // line.
        if (s.expire > 0) {
            text += "\n" + Msg().expireTime() + ": " +
                    common::DateTime::fromMicros(s.expire * 1'000'000).toIso8601().substr(0, 10);
        }
        state::dialogs().showMessage(text, Msg().subscriptionInfo());
        return;
    }
}

// Has to run before a QML document that imports this module is loaded.
void registerQmlTypes() { qmlRegisterType<ProxiesModel>("ZelkVarnel.Proxies", 1, 0, "ProxiesModel"); }

}  // namespace app::views::proxies
