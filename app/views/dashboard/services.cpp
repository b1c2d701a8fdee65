/*
 * Measures how long each listed site takes to answer and hands the times to QML as a list.
 * Provider changes, activation and refresh() lead to restart(), and the poll lambda then starts
 * one probe for each service. Answers land in results_ by URL, and bump() tells the views to read
 * services() again. The number in sweep_ ties an answer to its sweep: a stop raises it, so answers
 * still on their way no longer match.
 */
#include "app/views/dashboard/services.h"

#include <QQmlEngine>

#include <QCoro/QCoroTask>

#include "app/common/net/http.h"
#include "app/common/net/request.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/proxies.h"
#include "app/providers/state/system.h"
#include "app/views/config/view_models.h"
#include "app/views/dashboard/rules.h"
#include "app/widgets/polling.h"

namespace app::views::dashboard {

namespace p = app::providers;

namespace {

// One list serves the whole process, so setProbedServices also reaches models that already exist,
// at their next sweep or services() call.
std::vector<ProbedService>& Services() {
    static std::vector<ProbedService> services{
        {"Google", "http://www.gstatic.com/generate_204", "google"},
        {"GitHub", "https://github.com/", "github"},
        {"YouTube", "https://www.youtube.com/", "youtube"},
        {"ChatGPT", "https://chatgpt.com/", "openai"},
    };
    return services;
}

}  // namespace

const std::vector<ProbedService>& probedServices() { return Services(); }
void setProbedServices(std::vector<ProbedService> services) { Services() = std::move(services); }

ServiceStatusModel::ServiceStatusModel(QObject* parent)
    : ServiceStatusModel(config::viewContainerOrDetached(), parent) {}

ServiceStatusModel::ServiceStatusModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container), probe_(std::make_unique<common::net::WebsiteProbe>()) {
    widgets::ActivePollingMixin::Host host;
    host.name = "_ServiceStatusCardState";
    host.pollInterval = std::chrono::seconds(60);
    host.extraCanPoll = [this] { return canPoll(); };
    host.onStop = [this] {
        // Overtaken: the running sweep's probes end and their answers are dropped.
        ++sweep_;
        // The poll lambda refuses to start while refreshing_ is set, and an overtaken sweep no
        // longer clears it, so the flag has to fall here.
        if (refreshing_) {
            refreshing_ = false;
            bump();
        }
        probe_->close();
    };
    host.poll = [this](std::function<bool()>) {
        common::Deferred<void> done;
        if (!canPoll() || refreshing_) {
            done.complete();
            return done;
        }
        const long long mine = ++sweep_;
        refreshing_ = true;
        bump();
        // Counts the probes still out: with four services it goes 4, 3, 2, 1, 0, and the last
        // answer ends the sweep, whatever the order of arrival.
        auto left = std::make_shared<int>(static_cast<int>(Services().size()));
        auto finish = std::make_shared<std::function<void()>>([this, mine, left, done]() mutable {
            if (--*left > 0) return;
            // The flag may by now belong to a newer sweep: with mine at 5 and sweep_ at 6 it is
            // left alone, while the Deferred is still completed.
            if (sweep_ == mine && refreshing_) {
                refreshing_ = false;
                bump();
            }
            done.complete();
        });
        for (const auto& s : Services()) {
            const std::string route =
                common::net::findProxyForReader(common::net::DorvaneHttpOverrides::reader(), s.url);
            const std::string url = s.url;
            QCoro::connect(probe_->measure(url, route), this, [this, mine, url, finish](int ms) {
                // A late answer is not stored, but finish still runs to keep the count right.
                if (sweep_ == mine && canPoll()) {
                    results_[url] = ms;
                    bump();
                }
                (*finish)();
            });
        }
        return done;
    };
    poll_ = std::make_unique<widgets::ActivePollingMixin>(container_->clock(), std::move(host));
    for (const auto& key : {p::coreStatusProvider.key, p::isStartProvider.key, p::uiVisibleProvider.key})
        subs_.push_back(container_->listenAny(key, [this] { restart(); }));
    // These may send the sites another way, so the stored times are dropped before polling
    // restarts.
    for (const auto& key : {p::currentProfileIdProvider.key, p::selectedMapProvider.key,
                            p::patchVarnelConfigProvider.key, p::networkSettingProvider.key})
        subs_.push_back(container_->listenAny(key, [this] { routeChanged(); }));
}

// Subscriptions go first, because their callbacks use poll_; the poller goes next, because its
// onStop uses probe_.
ServiceStatusModel::~ServiceStatusModel() {
    subs_.clear();
    poll_.reset();
    probe_->close();
}

// services() is an invokable without a notify signal of its own; a binding that also reads
// revision is evaluated again when this number changes.
void ServiceStatusModel::bump() {
    ++revision_;
    emit changed();
}

bool ServiceStatusModel::canPoll() const {
    return active_ && container_->read(p::uiVisibleProvider) && container_->read(p::isStartProvider) &&
           container_->read(p::coreStatusProvider) == models::CoreStatus::connected;
}

std::size_t ServiceStatusModel::probesInFlight() const { return probe_->inProgress(); }

void ServiceStatusModel::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    emit activeChanged();
    restart();
}

void ServiceStatusModel::restart() { poll_->restartPolling(); }

void ServiceStatusModel::routeChanged() {
    results_.clear();
    bump();
    restart();
}

void ServiceStatusModel::refresh() {
    if (!canPoll() || refreshing_) return;
    restart();
}

QVariantList ServiceStatusModel::services() const {
    QVariantList out;
    for (const auto& s : Services()) {
        auto it = results_.find(s.url);
        // Old results outlive the start of a sweep: while refreshing_ is set the delay goes out as
        // null, though results_ may hold a number.
        const std::optional<int> r = it == results_.end() ? std::nullopt : std::optional<int>(it->second);
        out.append(QVariantMap{{"label", QString::fromStdString(s.label)},
                               {"icon", QString::fromStdString(s.icon)},
                               {"text", QString::fromStdString(ServiceStatusText(refreshing_, r))},
                               {"refreshing", refreshing_},
                               {"delay", r && !refreshing_ ? QVariant(*r) : QVariant()}});
    }
    return out;
}

void registerServiceTypes() {
    qmlRegisterType<ServiceStatusModel>("ZelkVarnel.Dashboard", 1, 0, "ServiceStatusModel");
}

}  // namespace app::views::dashboard
