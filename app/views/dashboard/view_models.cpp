/*
 * Turns provider state into the maps and lists the dashboard's QML cards read, and passes their
 * clicks on to the action notifiers. follow() subscribes to the providers: run time and traffic
 * signals wait in the shared DashboardTick, as memory samples do, while other data changes go
 * through scheduleChanged() to a later turn of the event loop. The card getters read the container
 * when called, so a signal only tells QML to ask again. Card order, core status and memory samples
 * are kept in the model itself. Callbacks that wait on a dialog or a memory request first check
 * that the model still lives.
 */
#include "app/views/dashboard/view_models.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include <unistd.h>

#include <chrono>
#include <fstream>

#include "app/common/preferences.h"
#include "app/l10n/user_facing.h"
#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/providers/ip_quality.h"
#include "app/providers/state/proxies.h"
#include "app/state/global_state.h"
#include "app/views/config/view_models.h"
#include "app/views/dashboard/connections_card.h"
#include "app/views/dashboard/items.h"
#include "app/views/dashboard/services.h"
#include "app/views/dashboard/tick.h"
#include "app/widgets/polling.h"
#include "app_localizations.h"

namespace app::views::dashboard {

namespace p = app::providers;
namespace a = app::providers::actions;
using models::CoreStatus;

namespace {

const l10n::AppLocalizations& Msg() { return l10n::currentAppLocalizations(); }

// Holds a function and not the store itself, so the store is looked up at each use; callers test
// both for null.
OrderStore& Store() {
    static OrderStore store = [] { return common::preferences().store(); };
    return store;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

QVariantMap ChipMap(const Chip& c) { return {{"text", Q(c.text)}, {"tone", Q(NameOf(c.tone))}}; }

constexpr auto kOrderKey = "dashboardOrder";

}  // namespace

void setOrderStore(OrderStore store) { Store() = std::move(store); }

// The second field of statm is the resident set in pages, so it is multiplied by the page size:
// 25600 pages of 4096 bytes give 104857600 bytes. Where the file is missing or does not parse, the
// result is 0.
std::int64_t ResidentSetBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

DashboardModel::DashboardModel(QObject* parent) : DashboardModel(config::viewContainerOrDetached(), parent) {}

DashboardModel::DashboardModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container), tick_(DashboardTick::of(container)) {
    // The timeout changes no state of its own: coreStatus() depends on hold_.isActive(), so once
    // the 600 ms are over the views only need to read it again.
    hold_.setSingleShot(true);
    hold_.setInterval(600);
    connect(&hold_, &QTimer::timeout, this, [this] { emit coreStatusChanged(); });
    // With no store, no saved list, or a list RestoreOrder turns down, order_ keeps its initial
    // value.
    if (auto* store = Store() ? Store()() : nullptr) {
        if (auto saved = store->getStringList(kOrderKey)) {
            if (auto o = RestoreOrder(*saved)) order_ = *o;
        }
    }
    status_ = container_->read(p::coreStatusProvider);
    // Listeners are set up before memoryPoll_ exists, which is why onCoreStatus() tests that
    // pointer before using it.
    follow();
    widgets::ActivePollingMixin::Host host;
    host.name = "_MemoryInfoState";
    host.pollInterval = std::chrono::seconds(2);
    host.poll = [this](std::function<bool()> isCurrent) { return pollMemory(std::move(isCurrent)); };
    host.extraCanPoll = [this] { return memoryActive_; };
    memoryPoll_ = std::make_unique<widgets::ActivePollingMixin>(container_->clock(), std::move(host));
}

DashboardModel::~DashboardModel() {
    *alive_ = false;
    memoryPoll_.reset();
    // The tick is shared and can outlive this model, and the callbacks it holds capture this. The
    // three member addresses are the keys used with hold(), so a new key has to be added here too.
    for (const void* owner : {static_cast<const void*>(&revision_), static_cast<const void*>(&trafficRevision_),
                              static_cast<const void*>(&memory_)})
        tick_->drop(owner);
}

void DashboardModel::follow() {
    auto bump = [this] { scheduleChanged(); };
    for (const auto& key :
         {p::profilesProvider.key, p::isStartProvider.key, p::suspendProvider.key,
          p::networkDetectionProvider.key, p::patchVarnelConfigProvider.key,
          p::networkSettingProvider.key, p::localIpProvider.key, a::currentProfileProvider.key,
          p::currentGroupsStateProvider.key, p::selectedMapProvider.key, p::delayDataSourceProvider.key}) {
        subs_.push_back(container_->listenAny(key, bump));
    }
    subs_.push_back(container_->listenAny(p::networkDetectionProvider.key, [this] { followQuality(); }));
    // The run time moves every second with the heartbeat, just before its traffic sample lands.
    subs_.push_back(container_->listenAny(p::runTimeProvider.key, [this] {
        // Member addresses serve as keys so that run time, traffic and memory each have a slot;
        // with one shared key a later hold() would replace the earlier one and its signal would be
        // lost.
        tick_->hold(&revision_, [this] {
            ++revision_;
            emit changed();
        });
    }));
    // Rate and total each call this. The second hold() replaces the first and the second land()
    // finds one already due, so a heartbeat that moves both gives a single trafficChanged and one
    // step of trafficRevision_.
    auto traffic = [this] {
        tick_->hold(&trafficRevision_, [this] {
            ++trafficRevision_;
            emit trafficChanged();
        });
        tick_->land();
    };
    subs_.push_back(container_->listenAny(p::trafficsProvider.key, traffic));
    subs_.push_back(container_->listenAny(p::totalTrafficProvider.key, traffic));
    subs_.push_back(container_->listen<CoreStatus>(
        p::coreStatusProvider, [this](const auto&, const CoreStatus& s) { onCoreStatus(s); }));
    followQuality();
}

// The quality lookup of the address on show lives while the card watches it.
void DashboardModel::followQuality() {
    const auto d = container_->read(p::networkDetectionProvider);
    const std::string ip = d.ipInfo ? d.ipInfo->ip : "";
    // Detection may change without the address changing, for example its loading flag; the
    // subscription is then kept.
    if (ip == qualityIp_) return;
    qualityIp_ = ip;
    qualitySub_ = {};
    if (ip.empty()) return;
    qualitySub_ = container_->listenAny(p::ipQualityProvider(ip).key, [this] { scheduleChanged(); });
}

// After the current turn: a card reading its map may build a provider whose first value would
// otherwise announce a change in the middle of that read; a burst of changes is one rebuild.
void DashboardModel::scheduleChanged() {
    if (changePending_) return;
    changePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so a change that a reader sets off during it is queued
            // for another turn and not swallowed.
            changePending_ = false;
            ++revision_;
            emit changed();
        },
        Qt::QueuedConnection);
}

// A first connecting starts the 600 ms hold, and only disconnected cuts it short. Connecting at 0
// ms and connected at 200 ms leaves the hold active until 600 ms, when its timeout sends the
// signal again; a repeated connecting in between does not extend it.
void DashboardModel::onCoreStatus(CoreStatus s) {
    status_ = s;
    if (s == CoreStatus::disconnected) {
        hold_.stop();
    } else if (s == CoreStatus::connecting && !hold_.isActive()) {
        hold_.start();
    }
    emit coreStatusChanged();
    // The memory card adds the core's share only while connected.
    if (memoryPoll_) memoryPoll_->restartPolling();
}

QString DashboardModel::coreStatus() const { return Q(ShownCoreStatus(status_, hold_.isActive())); }

QVariantList DashboardModel::order() const {
    QVariantList out;
    for (int v : order_) out.append(v);
    return out;
}

QVariantMap DashboardModel::layout(double width, double height, double platformScale) const {
    const auto l = LayoutOf(width, height, platformScale);
    QVariantList rows;
    for (const auto& r : l.rows) {
        QVariantList cells;
        for (const auto& c : r.cells)
            cells.append(QVariantMap{{"card", Q(NameOf(c.card))}, {"width", c.width}});
        rows.append(QVariantMap{{"height", r.height}, {"cells", cells}});
    }
    const auto pad = DefaultCardPadding(l.density);
    return {{"density", Q(NameOf(l.density))},
            {"scale", l.scale},
            {"gap", l.gap},
            {"columns", l.columns},
            {"editToggle", l.editToggle},
            {"padding", QVariantMap{{"start", l.padding.start},
                                    {"top", l.padding.top},
                                    {"end", l.padding.end},
                                    {"bottom", l.padding.bottom}}},
            {"columnWidth", l.columnWidth},
            {"fillsHeight", l.fillsHeight},
            {"radius", CardRadius(l.density)},
            {"cardPaddingH", pad.horizontal},
            {"cardPaddingV", pad.vertical},
            {"rows", rows}};
}

// A move that DropCard turns down returns false with no signal and no write. An accepted one
// counts even without a store, but then lasts only as long as this model.
bool DashboardModel::drop(int from, int to) {
    const auto next = DropCard(order_, from, to);
    if (!next) return false;
    order_ = *next;
    emit orderChanged();
    if (auto* store = Store() ? Store()() : nullptr) store->setStringList(kOrderKey, SavedOrder(order_));
    return true;
}

QVariantMap DashboardModel::outbound() const {
    auto& c = *container_;
    const bool hasProfiles = !c.read(p::profilesProvider).empty();
    const bool running = c.read(p::isStartProvider);
    const bool suspended = running && c.read(p::suspendProvider);
    const auto detection = c.read(p::networkDetectionProvider);
    std::optional<models::IpQuality> quality;
    bool qualityLoading = detection.isLoading;
    if (detection.ipInfo) {
        const auto q = c.read(p::ipQualityProvider(detection.ipInfo->ip));
        if (q.status == p::AsyncValue<models::IpQuality>::Status::data) quality = q.value;
        qualityLoading = qualityLoading || q.isLoading();
    }
    // Failed means the search is over without an address; while a retry is loading it is false.
    const bool failed = !detection.isLoading && !detection.ipInfo;
    const auto chip = StateChip(running, suspended);
    QVariantList chips;
    for (const auto& ch : IpChips(quality, qualityLoading)) chips.append(ChipMap(ch));
    const auto org = OrganizationText(quality, qualityLoading);
    // Suspended is tested before running, as a suspended proxy is also running and would otherwise
    // get the stop label. RunTimeText gets false for both a stopped and a suspended proxy.
    return {{"hasProfiles", hasProfiles},
            {"running", running},
            {"suspended", suspended},
            {"chip", Q(chip.text)},
            {"chipTone", Q(NameOf(chip.tone))},
            {"toggleLabel", Q(suspended ? Msg().suspended()
                              : running ? Msg().stop()
                                        : Msg().start())},
            {"ip", detection.ipInfo ? QVariant(Q(detection.ipInfo->ip)) : QVariant()},
            {"countryCode", detection.ipInfo ? Q(detection.ipInfo->countryCode).toUpper() : QString()},
            {"failed", failed},
            {"loading", detection.isLoading},
            {"qualityLoading", qualityLoading},
            {"chips", chips},
            {"organization", org ? QVariant(Q(*org)) : QVariant()},
            {"runTime", Q(RunTimeText(running && !suspended, c.read(p::runTimeProvider)))}};
}

QVariantMap DashboardModel::traffic() const {
    auto& c = *container_;
    const auto ring = c.read(p::trafficsProvider);
    const auto total = c.read(p::totalTrafficProvider);
    // Builds the map for one direction from the ring, taking the last sample as the current speed.
    // Samples 100, 400 and 250 give a speed of 250 and a peak of 400; an empty ring gives 0 for
    // both, and a negative sample counts as 0.
    auto direction = [&](bool up, double totalBytes) {
        QList<qreal> values;
        double peak = 0;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const double v = std::max(0.0, up ? ring[i].up : ring[i].down);
            values.append(v);
            peak = std::max(peak, v);
        }
        const double now = values.isEmpty() ? 0 : values.back();
        const auto shown = models::traffic(now);
        return QVariantMap{{"speed", now},
                           {"speedText", Q(SpeedText(now))},
                           {"value", Q(shown.value)},
                           {"unit", Q(shown.unit + "/s")},
                           {"peakText", Q(Msg().trafficPeak(SpeedText(peak)))},
                           {"totalText", Q(Msg().trafficTotal(DashboardTraffic(totalBytes)))},
                           {"values", QVariant::fromValue(values)},
                           {"capacity", static_cast<int>(ring.maxLength())},
                           {"version", static_cast<int>(ring.version())}};
    };
    return {{"upload", direction(true, total.up)}, {"download", direction(false, total.down)}};
}

QVariantMap DashboardModel::settings() const {
    auto& c = *container_;
    const auto patch = c.read(p::patchVarnelConfigProvider);
    return {{"mode", Q(std::string(enums::NameOf(patch.mode)))},
            {"systemProxy", c.read(p::networkSettingProvider).systemProxy},
            {"tun", patch.tun.enable},
            {"port", static_cast<int>(patch.mixedPort)}};
}

// The optional address has three cases: no value is still loading, an empty string is no network,
// and other text is an address for IntranetAddress to combine with allowLan and the port.
QVariantMap DashboardModel::intranet() const {
    auto& c = *container_;
    const auto ip = c.read(p::localIpProvider);
    const auto patch = c.read(p::patchVarnelConfigProvider);
    const auto address = IntranetAddress(ip, patch.allowLan, static_cast<int>(patch.mixedPort));
    return {{"address", address ? QVariant(Q(*address)) : QVariant()},
            {"loading", !ip.has_value()},
            {"noNetwork", ip.has_value() && ip->empty()},
            {"allowLan", patch.allowLan},
            {"port", static_cast<int>(patch.mixedPort)}};
}

// The keys fraction, percent and usageText are present only with subscription info, so a reader
// must check hasInfo first.
QVariantMap DashboardModel::profile() const {
    const auto profile = container_->read(a::currentProfileProvider);
    if (!profile) {
        return {{"exists", false},  {"label", Q(Msg().addProfile())},
                {"hasUrl", false},  {"daysLeft", QVariant()},
                {"hasInfo", false}, {"line", Q(Msg().nullProfileDesc())}};
    }
    const auto info = profile->subscriptionInfo;
    QVariantMap out{{"exists", true},
                    {"label", Q(ProfileCardLabel(profile->label, profile->url, std::to_string(profile->id)))},
                    {"hasUrl", !profile->url.empty()},
                    {"hasInfo", info.has_value()},
                    {"line", Q(!profile->url.empty() ? Msg().remote() : Msg().local())}};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto days = info ? DaysLeft(info->expire, now) : std::nullopt;
    out["daysLeft"] = days ? QVariant(Q(Msg().profileDaysLeft(static_cast<double>(*days)))) : QVariant();
    if (info) {
        // Each counter is floored at 0 and turned into a double before adding, so -1 and 500 give
        // 500, and two large counters cannot overflow an integer sum.
        const double used = static_cast<double>(std::max<std::int64_t>(0, info->upload)) +
                            static_cast<double>(std::max<std::int64_t>(0, info->download));
        const double f = UsageFraction(static_cast<double>(info->upload), static_cast<double>(info->download),
                                       static_cast<double>(info->total));
        out["fraction"] = f;
        out["percent"] = Q(PercentOf(f));
        out["usageText"] =
            Q(DashboardTraffic(used) + " / " + DashboardTraffic(static_cast<double>(info->total)));
    }
    return out;
}

QVariantList DashboardModel::groups() const {
    auto& c = *container_;
    QVariantList out;
    for (const auto& g : c.read(p::currentGroupsStateProvider).value) {
        const auto selected = c.read(p::selectedProxyNameProvider(g.name));
        const std::string target = selected && !selected->empty() ? *selected : g.name;
        const auto delay = c.read(p::delayProvider(target, g.testUrl));
        const QString name = Q(g.name);
        // A high surrogate is the first half of a character outside the basic plane, such as an
        // emoji, so both halves are taken; cutting after one would leave a broken character. A
        // delay below 1 reads as a timeout, 85 reads as "85 ms", and no delay gives null and an
        // empty text.
        QVariantMap m{{"name", name},
                      {"initial", name.isEmpty() ? QStringLiteral("P")
                                                 : name.left(name.at(0).isHighSurrogate() ? 2 : 1)},
                      {"selected", Q(selected && !selected->empty() ? *selected : "—")},
                      {"delay", delay ? QVariant(static_cast<double>(*delay)) : QVariant()},
                      {"delayText",
                       delay ? Q(*delay < 1 ? Msg().timeout() : std::to_string(*delay) + " ms") : QString()}};
        out.append(m);
    }
    return out;
}

void DashboardModel::toggleRunning() {
    if (container_->read(p::profilesProvider).empty()) return;
    container_->notifier<a::CommonAction>(a::commonActionProvider)->toggleRunning();
}

// An unknown name or the mode already in force changes nothing, so a repeated click does not run
// the setup action again.
void DashboardModel::changeMode(const QString& mode) {
    const auto m = enums::FromName<models::Mode>(mode.toStdString());
    if (!m) return;
    if (container_->read(p::patchVarnelConfigProvider).mode == *m) return;
    container_->notifier<a::SetupAction>(a::setupActionProvider)->changeMode(*m);
}

void DashboardModel::setTakeover(const QString& which, bool on) {
    const bool proxy = which == "systemProxy";
    if (!proxy && which != "tun") return;
    // The two routes are alternatives, so switching one off selects the other: systemProxy on and
    // tun off both give systemProxy, while systemProxy off and tun on both give tun. No call here
    // asks for neither.
    const auto route = (proxy == on) ? a::DesktopRoute::systemProxy : a::DesktopRoute::tun;
    container_->notifier<a::SystemAction>(a::systemActionProvider)->useRoute(route);
}

void DashboardModel::setAllowLan(bool on) {
    container_->notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)
        ->update([on](const models::PatchVarnelConfig& c) { return c.copyWith({.allowLan = on}); });
}

void DashboardModel::retryIp() {
    container_->notifier<p::CheckIpNum>(p::checkIpNumProvider)->add();
    const auto d = container_->read(p::networkDetectionProvider);
    // An unchanged address makes followQuality() return early, so its quality is invalidated here
    // to have it looked up anew.
    if (d.ipInfo) container_->invalidate(p::ipQualityProvider(d.ipInfo->ip));
}

void DashboardModel::openPage(const QString& label) {
    const auto l = enums::FromName<models::PageLabel>(label.toStdString());
    if (!l) return;
    container_->notifier<p::CurrentPageLabel>(p::currentPageLabelProvider)->setState(*l);
}

// The group is chosen before the page is switched, so the proxies page opens with it already
// current.
void DashboardModel::openGroup(const QString& name) {
    container_->notifier<a::ProxiesAction>(a::proxiesActionProvider)
        ->updateCurrentGroupName(name.toStdString());
    openPage("proxies");
}

void DashboardModel::updateProfile() {
    const auto profile = container_->read(a::currentProfileProvider);
    if (!profile || profile->url.empty()) return;
    container_->notifier<a::ProfilesAction>(a::profilesActionProvider)
        ->updateProfile(*profile, true)
        .onSettled([](std::exception_ptr e) {
            if (e) state::globalState().reportFailure(e, state::SafeRunOptions{});
        });
}

void DashboardModel::pressCoreStatus() {
    if (hold_.isActive() || container_->read(p::coreStatusProvider) == CoreStatus::connecting) return;
    const bool connected = container_->read(p::coreStatusProvider) == CoreStatus::connected;
    auto* c = container_;
    // The dialog may be answered after the model is gone, so the callback captures the container
    // and a weak pointer in place of this. The error is tested before get(), and a refusal ends it
    // as well.
    std::weak_ptr<bool> alive = alive_;
    auto asked =
        state::dialogs().showMessage(connected ? Msg().forceRestartCoreTip() : Msg().restartCoreTip(), "");
    asked.onDone([asked, c, alive] {
        if (alive.expired() || asked.error() || !asked.get()) return;
        c->notifier<a::CoreAction>(a::coreActionProvider)->restartCore().onSettled([](std::exception_ptr e) {
            if (!e) return;
            state::dialogs().showNotifier(l10n::userFacingErrorMessage(e, Msg()), enums::MessageLevel::error);
        });
    });
}

void DashboardModel::copyToClipboard(const QString& text) {
    if (auto* cb = QGuiApplication::clipboard()) cb->setText(text);
    state::dialogs().showNotifier(Msg().copySuccess(), enums::MessageLevel::info);
}

void DashboardModel::showAddress(const QString& ip) {
    state::dialogs().showMessage(ip.toStdString(), Msg().outboundIp());
}

QList<QPointF> DashboardModel::memoryHistory() const {
    QList<QPointF> out;
    for (std::size_t i = 0; i < memoryHistory_.size(); ++i)
        out.append(QPointF(static_cast<double>(i), memoryHistory_[i]));
    return out;
}

void DashboardModel::setMemoryActive(bool active) {
    if (active == memoryActive_) return;
    // Set before restartPolling(), because extraCanPoll reads it.
    memoryActive_ = active;
    if (active) {
        memoryPoll_->restartPolling();
    } else {
        memoryPoll_->stopPolling();
    }
    emit memoryChanged();
}

// Takes the figure from ownMemory_ first, 0 when unset, then adds the core's when it is connected
// and has a controller. If the core's answer fails, the failure is passed on, and memory_ and the
// history keep their last values.
common::Deferred<void> DashboardModel::pollMemory(std::function<bool()> isCurrent) {
    const double own = static_cast<double>(ownMemory_ ? ownMemory_() : 0);
    common::Deferred<void> done;
    auto store = [this, isCurrent, done](double total) mutable {
        // A poll that has been overtaken stores nothing but still completes, so the poller is not
        // left waiting. The new value can be read at once; only its signal waits for the tick.
        if (isCurrent()) {
            memory_ = total;
            memoryHistory_ = PushMemorySample(std::move(memoryHistory_), total);
            tick_->hold(&memory_, [this] { emit memoryChanged(); });
        }
        done.complete();
    };
    if (container_->read(p::coreStatusProvider) != CoreStatus::connected) {
        store(own);
        return done;
    }
    auto* controller = container_->read(a::coreHandlerProvider).controller;
    if (!controller) {
        store(own);
        return done;
    }
    std::weak_ptr<bool> alive = alive_;
    auto asked = controller->getMemory();
    asked.onDone([asked, own, store, alive, done]() mutable {
        // The store lambda captures this, so it must not run once the model is gone.
        if (alive.expired()) {
            done.complete();
            return;
        }
        if (asked.error()) {
            done.fail(asked.error());
            return;
        }
        // A negative answer counts as 0: own 100 with -1 gives 100, own 100 with 40 gives 140.
        store(own + static_cast<double>(std::max<std::int64_t>(0, asked.get())));
    });
    return done;
}

// Must run before the engine loads QML that imports this module, or the import will not find these
// types.
void registerQmlTypes() {
    qmlRegisterType<DashboardModel>("ZelkVarnel.Dashboard", 1, 0, "DashboardModel");
    qmlRegisterType<WavyProgressItem>("ZelkVarnel.Dashboard", 1, 0, "WavyProgress");
    qmlRegisterType<CardDecorItem>("ZelkVarnel.Dashboard", 1, 0, "CardDecor");
    registerServiceTypes();
    registerConnectionsCardTypes();
}

}  // namespace app::views::dashboard
