/*
 * Feeds one list model from either of two sources: a one-second poll of the core's connections, or
 * the ring of requests in the container. Both end in setTrackerInfos and then setState, the one
 * place where the state is replaced, the filter applied and the revisions raised. QML reads the
 * result through items, tableRows and detail, which all work on the same filtered rows. Answers
 * from the core arrive later through callbacks, so each callback that touches the model first
 * checks a weak pointer to alive_.
 */
#include "app/views/connection/view_models.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include "app/common/log.h"
#include "app/core/core_rpc.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/state/global_state.h"
#include "app/views/config/view_models.h"
#include "app/widgets/polling.h"
#include "app_localizations.h"

namespace app::views::connection {

namespace p = app::providers;
namespace a = app::providers::actions;

namespace {

const l10n::AppLocalizations& Msg() { return l10n::currentAppLocalizations(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Needs a non-null pointer, as rethrowing a null one is undefined; ReadConnections calls it only
// after finding an error.
std::string What(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// The constructor QML uses. The container is looked up once, here, so one set later does not reach
// a model that already exists.
TrackerListModel::TrackerListModel(QObject* parent)
    : TrackerListModel(config::viewContainerOrDetached(), parent) {}

// The container is not owned and must outlive the model.
TrackerListModel::TrackerListModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {}

TrackerListModel::~TrackerListModel() {
    *alive_ = false;
    // Subscriptions go before the feed because their callbacks use feed_ without a null check.
    subs_.clear();
    poll_.reset();
    feed_.reset();
}

void TrackerListModel::setKind(const QString& kind) {
    // An unknown kind is ignored, so kind_ keeps its last accepted value and start() can treat
    // everything but "connections" as the requests page.
    if (kind == kind_ || (kind != "connections" && kind != "requests")) return;
    kind_ = kind;
    emit kindChanged();
    // An active model changes its source at once; an inactive one picks up the new kind when it is
    // next activated.
    if (active_) start();
}

QStringList TrackerListModel::keywords() const {
    QStringList out;
    for (const auto& k : state_.keywords) out.append(Q(k));
    return out;
}

bool TrackerListModel::polling() const { return poll_ && poll_->polling(); }

// Takes a full copy of the next state, so callers change a copy and the old state is still there
// to compare with. The narrow list is announced every time, the table only when records, query or
// keywords differ.
void TrackerListModel::setState(models::TrackerInfosState next) {
    // Must be worked out before the move below overwrites the old state.
    const bool listChanged = !(next.trackerInfos == state_.trackerInfos) || next.query != state_.query ||
                             !(next.keywords == state_.keywords);
    state_ = std::move(next);
    if (listChanged) {
        // The filter runs once here, so the getters need not repeat it on each read.
        const auto list = state_.list();
        shown_.assign(list.begin(), list.end());
        sortedValid_ = false;
    }
    // Raised even for an identical list, because the subtitles hold relative times that age
    // between polls.
    ++revision_;
    emit changed();
    if (listChanged) {
        ++tableRevision_;
        emit tableChanged();
    }
}

void TrackerListModel::setTrackerInfos(const models::List<TrackerInfo>& list) {
    auto next = state_;
    // While following is off, entries that dropped out of the source stay on top, so the rows
    // being read don't vanish. The filter is not involved: retention works on the unfiltered
    // records.
    next.trackerInfos = state_.autoScrollToEnd ? list : Retained(state_.trackerInfos, list);
    setState(std::move(next));
}

void TrackerListModel::search(const QString& query) {
    // An unchanged query returns early, which spares the views a rebuild.
    if (query.toStdString() == state_.query) return;
    auto next = state_;
    next.query = query.toStdString();
    setState(std::move(next));
}

void TrackerListModel::updateKeywords(const QStringList& keywords) {
    models::StrList list;
    std::vector<std::string> v;
    for (const auto& k : keywords) v.push_back(k.toStdString());
    auto next = state_;
    next.keywords = models::StrList(std::move(v));
    if (next.keywords == state_.keywords) return;
    setState(std::move(next));
}

void TrackerListModel::addKeyword(const QString& keyword) {
    // Empty and already present keywords are ignored, so a second click on the same chain changes
    // nothing.
    if (keyword.isEmpty() || keywords().contains(keyword)) return;
    auto k = keywords();
    k.append(keyword);
    updateKeywords(k);
}

void TrackerListModel::setAutoScrollToEnd(bool on) {
    if (on == state_.autoScrollToEnd) return;
    auto next = state_;
    next.autoScrollToEnd = on;
    setState(std::move(next));
}

// Turns following on and loads the ring in the same step, so the entries kept during the pause are
// replaced at once. Setting autoScrollToEnd alone would leave them until the next update.
void TrackerListModel::resume() {
    auto next = state_;
    next.autoScrollToEnd = true;
    next.trackerInfos = container_->read(p::requestsProvider).list();
    setState(std::move(next));
}

void TrackerListModel::setActive(bool active) {
    // A repeated activation must not get through, since start() would throw away the running poll
    // or feed and begin again.
    if (active == active_) return;
    active_ = active;
    emit activeChanged();
    if (active) {
        start();
    } else {
        // Only the sources stop. The state and the shown rows stay, so the last list is still
        // there when the page comes back.
        subs_.clear();
        poll_.reset();
        feed_.reset();
    }
}

// Polling for the connections page, the ring's feed for the requests page.
void TrackerListModel::start() {
    // Clears whatever the previous kind left running, as setKind calls this on an active model.
    // The subscriptions go first for the same reason as in the destructor.
    subs_.clear();
    poll_.reset();
    feed_.reset();
    if (kind_ == "connections") {
        widgets::ActivePollingMixin::Host host;
        host.name = "_ConnectionsViewState";
        host.pollInterval = std::chrono::seconds(1);
        // The poller supplies isCurrent, and poll asks it when the answer arrives, not when the
        // question is sent.
        host.poll = [this](std::function<bool()> isCurrent) { return poll(std::move(isCurrent)); };
        poll_ = std::make_unique<widgets::ActivePollingMixin>(container_->clock(), std::move(host));
        poll_->afterFirstFrame();
        return;
    }
    widgets::ActiveFeedMixin::Host host;
    host.name = "_RequestsViewState";
    host.feedVisible = [this] { return container_->read(p::uiVisibleProvider); };
    host.refreshFeed = [this] { refreshFeed(); };
    feed_ = std::make_unique<widgets::ActiveFeedMixin>(container_->clock(), std::move(host));
    // Fills the list right away instead of waiting for the first change of the ring.
    refreshFeed();
    // Ring changes only ask the feed for a refresh, while the direct call above updates the list
    // itself.
    subs_.push_back(container_->listenAny(p::requestsProvider.key, [this] { feed_->requestFeedRefresh(); }));
    subs_.push_back(container_->listenAny(p::uiVisibleProvider.key, [this] { feed_->syncFeedVisibility(); }));
}

void TrackerListModel::refreshFeed() { setTrackerInfos(container_->read(p::requestsProvider).list()); }

// Completes with no value when there is no controller or the read fails, and with a list, possibly
// empty, when the core answered. Callers need that difference: no value keeps the last list, an
// empty one clears it. The error is logged here and not passed on.
common::Deferred<std::optional<std::vector<TrackerInfo>>> ReadConnections(p::Container& container) {
    using Answer = std::optional<std::vector<TrackerInfo>>;
    common::Deferred<Answer> out;
    auto* controller = container.read(a::coreHandlerProvider).controller;
    if (!controller) {
        out.complete(Answer());
        return out;
    }
    // The callback captures the deferred itself because it takes the result or the error from it.
    auto asked = controller->getConnections();
    asked.onDone([asked, out]() mutable {
        if (!asked.error()) {
            out.complete(Answer(asked.get()));
            return;
        }
        common::commonPrint.log("updateConnections error: " + What(asked.error()),
                                core::coreFailureLogLevel(asked.error()));
        out.complete(Answer());
    });
    return out;
}

common::Deferred<void> TrackerListModel::poll(std::function<bool()> isCurrent) {
    common::Deferred<void> done;
    std::weak_ptr<bool> alive = alive_;
    auto read = ReadConnections(*container_);
    // The alive check comes first, so nothing of the model is touched once it is gone.
    read.onDone([this, read, alive, isCurrent, done]() mutable {
        // A poll overtaken by a stop or the page's end applies nothing; the last list stays.
        if (!alive.expired() && read.get() && isCurrent())
            setTrackerInfos(models::List<TrackerInfo>(SortedByTraffic(*read.get())));
        // Completed whether or not the list was applied, so whoever waits for this poll is not
        // left waiting after a failed read.
        done.complete();
    });
    return done;
}

// A single read outside the polling rhythm, used after a close so that the row goes without
// waiting for the next poll. It has no isCurrent to ask and applies its answer as long as the
// model lives.
void TrackerListModel::refreshConnections() {
    std::weak_ptr<bool> alive = alive_;
    auto read = ReadConnections(*container_);
    read.onDone([this, read, alive] {
        if (!alive.expired() && read.get())
            setTrackerInfos(models::List<TrackerInfo>(SortedByTraffic(*read.get())));
    });
}

void TrackerListModel::blockConnection(const QString& id) {
    auto* controller = container_->read(a::coreHandlerProvider).controller;
    if (!controller) return;
    std::weak_ptr<bool> alive = alive_;
    auto closing = controller->closeConnection(id.toStdString());
    closing.onDone([this, closing, alive] {
        // After a failed close the list is not read again from here, and the row stays.
        if (alive.expired() || closing.error()) return;
        refreshConnections();
    });
}

void TrackerListModel::closeConnections() {
    auto* controller = container_->read(a::coreHandlerProvider).controller;
    if (!controller) return;
    std::weak_ptr<bool> alive = alive_;
    // Acts on the core's whole list, not on the filtered rows: connections hidden by a query are
    // closed as well.
    auto closing = controller->closeConnections();
    closing.onDone([this, closing, alive] {
        if (alive.expired() || closing.error()) return;
        refreshConnections();
    });
}

void TrackerListModel::copy(const QString& value) {
    if (auto* cb = QGuiApplication::clipboard()) cb->setText(value);
    state::dialogs().showNotifier(Msg().copySuccess(), enums::MessageLevel::info);
}

QVariantList TrackerListModel::items() const {
    // Read once for the whole list, so all the subtitles are measured against the same moment.
    const auto now = models::DateTime::now().micros;
    QVariantList out;
    for (const auto& t : shown_) {
        QStringList chains;
        for (const auto& c : t.chains) chains.append(Q(c));
        out.append(QVariantMap{{"id", Q(t.id)},
                               {"title", Q(t.desc())},
                               {"subtitle", Q(RowSubtitle(t, now))},
                               {"chains", chains}});
    }
    return out;
}

QVariantList TrackerListModel::tableRows() const {
    // The sorted rows are cached between calls. setState and pressHeader clear the flag when the
    // rows or the order change, and any new code that touches shown_ or sort_ has to do the same.
    if (!sortedValid_) {
        sorted_ = SortedForTable(shown_, sort_);
        sortedValid_ = true;
    }
    QVariantList out;
    for (const auto& t : sorted_) {
        QStringList cells;
        for (int c = 0; c < kColumns; ++c) cells.append(Q(CellText(t, static_cast<Column>(c))));
        out.append(QVariantMap{{"id", Q(t.id)}, {"cells", cells}});
    }
    return out;
}

void TrackerListModel::pressHeader(int column) {
    // The index comes from QML and is cast to the enum, so it is checked here; HeaderKeyOf would
    // read past its array with a larger one.
    if (column < 0 || column >= kColumns) return;
    sort_ = PressHeader(sort_, static_cast<Column>(column));
    // The order and this flag are set before any signal goes out, so a handler that reads
    // tableRows at once gets the new order.
    sortedValid_ = false;
    emit sortChanged();
    ++revision_;
    emit changed();
    ++tableRevision_;
    emit tableChanged();
}

QVariantMap TrackerListModel::detail(const QString& id) const {
    // Looks among the filtered rows only. An id that has closed or is hidden by the filter gives
    // an empty map, which the view must expect.
    const std::string key = id.toStdString();
    for (const auto& t : shown_) {
        if (t.id != key) continue;
        QVariantList sections;
        for (const auto& s : DetailSectionsOf(t)) {
            QVariantList rows;
            for (const auto& r : s.rows)
                rows.append(QVariantMap{{"label", Q(r.label)}, {"value", Q(r.value)}});
            sections.append(QVariantMap{{"title", Q(s.title)}, {"rows", rows}});
        }
        QStringList chains;
        for (const auto& c : t.chains) chains.append(Q(c));
        return {{"sections", sections}, {"chains", chains}};
    }
    return {};
}

void registerQmlTypes() {
    qmlRegisterType<TrackerListModel>("ZelkVarnel.Connection", 1, 0, "TrackerListModel");
}

}  // namespace app::views::connection
