/*
 * Keeps two lists of tracker entries for the card and turns the one on show into rows of text. The
 * poller calls poll whenever canPoll lets it; poll replaces the lists only if one of them differs,
 * then leaves bump with the shared tick. Switching between the lists calls bump at once. The view
 * follows the revision, which moves with each bump.
 */
#include "app/views/dashboard/connections_card.h"

#include <QQmlEngine>

#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/views/config/view_models.h"
#include "app/views/connection/tracker_rules.h"
#include "app/views/connection/view_models.h"
#include "app/views/dashboard/rules.h"
#include "app/views/dashboard/tick.h"
#include "app/widgets/polling.h"

namespace app::views::dashboard {

namespace p = app::providers;
namespace a = app::providers::actions;

namespace {

QString Str(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ConnectionsCardModel::ConnectionsCardModel(QObject* parent)
    : ConnectionsCardModel(config::viewContainerOrDetached(), parent) {}

ConnectionsCardModel::ConnectionsCardModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container), tick_(DashboardTick::of(container)) {
    widgets::ActivePollingMixin::Host host;
    host.name = "_ConnectionsTableCardState";
    host.pollInterval = std::chrono::seconds(1);
    host.extraCanPoll = [this] { return canPoll(); };
    host.poll = [this](std::function<bool()> isCurrent) { return poll(std::move(isCurrent)); };
    poll_ = std::make_unique<widgets::ActivePollingMixin>(container_->clock(), std::move(host));
    // canPoll reads both of these providers, so a change in either must make the poller decide
    // again.
    for (const auto& key : {p::coreStatusProvider.key, p::uiVisibleProvider.key})
        subs_.push_back(container_->listenAny(key, [this] { poll_->restartPolling(); }));
}

ConnectionsCardModel::~ConnectionsCardModel() {
    *alive_ = false;
    // The subscriptions go first because their callbacks call through poll_, which is null after
    // the reset.
    subs_.clear();
    poll_.reset();
    // The callback held by the tick captures this model, and the tick is shared, so the entry must
    // go before the members do.
    tick_->drop(this);
}

void ConnectionsCardModel::bump() {
    ++revision_;
    emit changed();
}

bool ConnectionsCardModel::canPoll() const {
    return active_ && container_->read(p::uiVisibleProvider) &&
           container_->read(p::coreStatusProvider) == models::CoreStatus::connected;
}

// active_ is assigned before the restart because canPoll reads it; setting the same value again
// leaves a running poll undisturbed.
void ConnectionsCardModel::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    emit activeChanged();
    poll_->restartPolling();
}

void ConnectionsCardModel::setShowingRequests(bool on) {
    if (on == showingRequests_) return;
    showingRequests_ = on;
    bump();
}

common::Deferred<void> ConnectionsCardModel::poll(std::function<bool()> isCurrent) {
    common::Deferred<void> done;
    std::weak_ptr<bool> alive = alive_;
    auto read = connection::ReadConnections(*container_);
    read.onDone([this, read, alive, isCurrent, done]() mutable {
        // The weak pointer is tested first: it expires with the members, so a read that ends later
        // never touches them. A failed read gives no list, and the lists already shown then stay.
        if (!alive.expired() && read.get() && isCurrent()) {
            auto connections = connection::SortedByTraffic(*read.get());
            const auto ring = container_->read(p::requestsProvider).list();
            // The ring is walked from its end, which puts the entry added last in the first row.
            std::vector<models::TrackerInfo> requests(std::make_reverse_iterator(ring.end()),
                                                      std::make_reverse_iterator(ring.begin()));
            // The comparison comes after sorting, so a mere change of order also counts as a
            // change.
            if (connections != connections_ || requests != requests_) {
                connections_ = std::move(connections);
                requests_ = std::move(requests);
                tick_->hold(this, [this] { bump(); });
            }
        }
        // Completed on every path, also when the result was dropped, so whoever awaits the poll is
        // not left waiting.
        done.complete();
    });
    return done;
}

// Both counts are kept up whichever list is on show, as poll refreshes the two together.
QString ConnectionsCardModel::connectionsCount() const {
    return Str(CountText(static_cast<std::int64_t>(connections_.size())));
}
QString ConnectionsCardModel::requestsCount() const {
    return Str(CountText(static_cast<std::int64_t>(requests_.size())));
}

QVariantList ConnectionsCardModel::rows() const {
    QVariantList out;
    for (const auto& t : showingRequests_ ? requests_ : connections_) {
        out.append(QVariantMap{{"id", Str(t.id)},
                               {"source", Str(SourceText(t))},
                               {"destination", Str(DestinationText(t))},
                               {"proxy", Str(FirstProxyText(t))},
                               {"download", Str(DashboardTraffic(static_cast<double>(t.download)))},
                               {"upload", Str(DashboardTraffic(static_cast<double>(t.upload)))}});
    }
    return out;
}

void registerConnectionsCardTypes() {
    qmlRegisterType<ConnectionsCardModel>("ZelkVarnel.Dashboard", 1, 0, "ConnectionsCardModel");
}

}  // namespace app::views::dashboard
