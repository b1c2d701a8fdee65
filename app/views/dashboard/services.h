#pragma once

// The service status card's sweeps (module "ZelkVarnel.Dashboard"): one HEAD request to each of
// the four services at once over the route the app's own traffic takes, at most once a minute
// while the proxy runs and the card is shown, and at once when the route may have changed or
// the user asks. A sweep that a stop or a route change overtakes is closed and its late answers
// are dropped.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/providers/container.h"

namespace app::common::net {
class WebsiteProbe;
}
namespace app::widgets {
class ActivePollingMixin;
}

namespace app::views::dashboard {

struct ProbedService {
    std::string label, url, icon;
};
// The four services; a test points them at local servers.
const std::vector<ProbedService>& probedServices();
void setProbedServices(std::vector<ProbedService> services);

class ServiceStatusModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    // Whether the card is shown; polling needs it.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

  public:
    explicit ServiceStatusModel(QObject* parent = nullptr);
    ServiceStatusModel(providers::Container& container, QObject* parent = nullptr);
    ~ServiceStatusModel() override;

    int revision() const { return revision_; }
    bool refreshing() const { return refreshing_; }
    bool active() const { return active_; }
    void setActive(bool active);

    // [{label, icon, text, delay (null without a number)}]
    Q_INVOKABLE QVariantList services() const;
    // The delay-test button: a sweep now, unless one runs or the proxy is stopped.
    Q_INVOKABLE void refresh();

    bool canPoll() const;
    std::size_t probesInFlight() const;

  signals:
    void changed();
    void activeChanged();

  private:
    void sweep();
    void stopPolling();
    void restart();
    void routeChanged();
    void bump();
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    std::unique_ptr<common::net::WebsiteProbe> probe_;
    std::unique_ptr<widgets::ActivePollingMixin> poll_;
    std::map<std::string, int> results_;
    long long sweep_ = 0;
    bool refreshing_ = false;
    bool active_ = false;
    int revision_ = 0;
};

void registerServiceTypes();

}  // namespace app::views::dashboard
