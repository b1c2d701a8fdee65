#pragma once

// The connections card's state (module "ZelkVarnel.Dashboard"): the core's connections polled
// once a second while the core is connected, the window visible and the card shown, sorted by
// traffic; and the requests ring, newest first. A poll overtaken by a stop applies nothing; a poll
// that changes the list tells the view on the dashboard's shared tick.

#include <QObject>
#include <QVariantList>

#include <memory>
#include <vector>

#include "app/models/core.h"
#include "app/providers/container.h"

namespace app::widgets {
class ActivePollingMixin;
}

namespace app::views::dashboard {

class DashboardTick;

class ConnectionsCardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool showingRequests READ showingRequests WRITE setShowingRequests NOTIFY changed)
    Q_PROPERTY(QString connectionsCount READ connectionsCount NOTIFY changed)
    Q_PROPERTY(QString requestsCount READ requestsCount NOTIFY changed)

  public:
    explicit ConnectionsCardModel(QObject* parent = nullptr);
    ConnectionsCardModel(providers::Container& container, QObject* parent = nullptr);
    ~ConnectionsCardModel() override;

    int revision() const { return revision_; }
    bool active() const { return active_; }
    void setActive(bool active);
    bool showingRequests() const { return showingRequests_; }
    void setShowingRequests(bool on);
    QString connectionsCount() const;
    QString requestsCount() const;
    // The list on show: [{id, source, destination, proxy, download, upload}].
    Q_INVOKABLE QVariantList rows() const;

    bool canPoll() const;
    const std::vector<models::TrackerInfo>& connections() const { return connections_; }

  signals:
    void changed();
    void activeChanged();

  private:
    common::Deferred<void> poll(std::function<bool()> isCurrent);
    void bump();
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    std::unique_ptr<widgets::ActivePollingMixin> poll_;
    std::vector<models::TrackerInfo> connections_;
    std::vector<models::TrackerInfo> requests_;
    bool active_ = false;
    bool showingRequests_ = false;
    int revision_ = 0;
    // A poll's change goes out on the shared tick.
    std::shared_ptr<DashboardTick> tick_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void registerConnectionsCardTypes();

}  // namespace app::views::dashboard
