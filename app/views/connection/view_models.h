#pragma once

// The connections and requests views' view-model (module "ZelkVarnel.Connection"): one
// `TrackerInfoListController` state (list, keywords, query, following) for a page of `kind`
// "connections" (the core's list polled once a second while shown, sorted by traffic) or
// "requests" (the requests ring, refreshed at most every 300 ms while the window is visible;
// paused, the entries that left the ring stay in view). The narrow list reads `items`, the wide
// table `tableRows` in its own sort; both are the filtered list.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include "app/common/deferred.h"
#include "app/models/core.h"
#include "app/providers/container.h"
#include "app/views/connection/tracker_rules.h"

namespace app::widgets {
class ActivePollingMixin;
class ActiveFeedMixin;
}  // namespace app::widgets

namespace app::views::connection {

// The core's connections from the controller of `coreHandlerProvider`; none after a failure, which
// is logged as "updateConnections error: …" at the level the error calls for.
common::Deferred<std::optional<std::vector<TrackerInfo>>> ReadConnections(providers::Container& container);

class TrackerListModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    // Moves only when the table's rows may differ (the list, its filter or the sort); a poll that
    // brings the same list leaves the table alone, while `revision` still moves for the narrow
    // list's relative times.
    Q_PROPERTY(int tableRevision READ tableRevision NOTIFY tableChanged)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(QStringList keywords READ keywords NOTIFY changed)
    Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(int sortColumn READ sortColumn NOTIFY sortChanged)
    Q_PROPERTY(bool sortAscending READ sortAscending NOTIFY sortChanged)
    // Whether the page is shown and active; polling and the feed need it.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

  public:
    explicit TrackerListModel(QObject* parent = nullptr);
    TrackerListModel(providers::Container& container, QObject* parent = nullptr);
    ~TrackerListModel() override;

    QString kind() const { return kind_; }
    void setKind(const QString& kind);
    int revision() const { return revision_; }
    int tableRevision() const { return tableRevision_; }
    QString query() const { return QString::fromStdString(state_.query); }
    QStringList keywords() const;
    bool autoScrollToEnd() const { return state_.autoScrollToEnd; }
    int count() const { return static_cast<int>(shown_.size()); }
    int sortColumn() const { return static_cast<int>(sort_.column); }
    bool sortAscending() const { return sort_.ascending; }
    bool active() const { return active_; }
    void setActive(bool active);

    // The filtered list for the narrow lists: [{id, title, subtitle, chains}].
    Q_INVOKABLE QVariantList items() const;
    // The filtered list in table order: [{id, cells: [7 texts]}].
    Q_INVOKABLE QVariantList tableRows() const;
    Q_INVOKABLE void pressHeader(int column);
    // [{title, rows: [{label, value}]}] and the chains, of the entry with that id.
    Q_INVOKABLE QVariantMap detail(const QString& id) const;

    Q_INVOKABLE void search(const QString& query);
    Q_INVOKABLE void updateKeywords(const QStringList& keywords);
    // Adds a keyword unless it is one already.
    Q_INVOKABLE void addKeyword(const QString& keyword);
    Q_INVOKABLE void setAutoScrollToEnd(bool on);
    // Follows again, from the ring's current list.
    Q_INVOKABLE void resume();
    Q_INVOKABLE void blockConnection(const QString& id);
    Q_INVOKABLE void closeConnections();
    Q_INVOKABLE void copy(const QString& value);

    // `TrackerInfoListController.setTrackerInfos` (tests call it directly).
    void setTrackerInfos(const models::List<TrackerInfo>& list);
    const models::TrackerInfosState& state() const { return state_; }
    const std::vector<TrackerInfo>& shown() const { return shown_; }
    bool polling() const;

  signals:
    void changed();
    void kindChanged();
    void sortChanged();
    void tableChanged();
    void activeChanged();

  private:
    common::Deferred<void> poll(std::function<bool()> isCurrent);
    void refreshConnections();
    void refreshFeed();
    void setState(models::TrackerInfosState next);
    void start();
    providers::Container* container_;
    QString kind_ = QStringLiteral("connections");
    models::TrackerInfosState state_;
    std::vector<TrackerInfo> shown_;
    mutable std::vector<TrackerInfo> sorted_;
    mutable bool sortedValid_ = false;
    TableSort sort_;
    bool active_ = false;
    int revision_ = 0;
    int tableRevision_ = 0;
    std::vector<providers::Subscription> subs_;
    std::unique_ptr<widgets::ActivePollingMixin> poll_;
    std::unique_ptr<widgets::ActiveFeedMixin> feed_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Module "ZelkVarnel.Connection" 1.0.
void registerQmlTypes();

}  // namespace app::views::connection
