#pragma once

// The dashboard's view-model (module "ZelkVarnel.Dashboard"): the layout by the body's size, the
// one-column card order kept under "dashboardOrder", each card's state read from the app state,
// and the cards' actions, which go through the app's actions and settings notifiers. Cards read
// one map each and follow `revision` (state) or `trafficRevision` (the traffic ring, which moves
// every second), so the traffic does not rebuild the other cards. The once-a-second changes (run
// time, traffic, memory) go out on the shared DashboardTick, so that a second costs one frame.

#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/providers/container.h"
#include "app/views/dashboard/rules.h"

namespace app::common {
class PreferencesStore;
}
namespace app::widgets {
class ActivePollingMixin;
}

namespace app::views::dashboard {

class DashboardTick;

// Where the order is kept: the app's preferences store, or a test's; none reads and writes nothing.
using OrderStore = std::function<common::PreferencesStore*()>;
void setOrderStore(OrderStore store);

// What the memory card adds to the core's answer: the app's own resident set (statm), replaceable.
using OwnMemory = std::function<std::int64_t()>;
std::int64_t ResidentSetBytes();

class DashboardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(int trafficRevision READ trafficRevision NOTIFY trafficChanged)
    Q_PROPERTY(QVariantList order READ order NOTIFY orderChanged)
    // The status the core button shows: connecting during the 600 ms hold.
    Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY coreStatusChanged)
    Q_PROPERTY(double memory READ memory NOTIFY memoryChanged)
    Q_PROPERTY(QString memoryText READ memoryText NOTIFY memoryChanged)
    Q_PROPERTY(QList<QPointF> memoryHistory READ memoryHistory NOTIFY memoryChanged)
    // Whether the memory card polls (the page shows it and the app is in front).
    Q_PROPERTY(bool memoryActive READ memoryActive WRITE setMemoryActive NOTIFY memoryChanged)

  public:
    explicit DashboardModel(QObject* parent = nullptr);
    DashboardModel(providers::Container& container, QObject* parent = nullptr);
    ~DashboardModel() override;

    int revision() const { return revision_; }
    int trafficRevision() const { return trafficRevision_; }
    QVariantList order() const;
    QString coreStatus() const;
    double memory() const { return memory_; }
    QString memoryText() const { return QString::fromStdString(DashboardTraffic(memory_)); }
    QList<QPointF> memoryHistory() const;
    bool memoryActive() const { return memoryActive_; }
    void setMemoryActive(bool active);

    // {density, scale, gap, columns, editToggle, padding: {start, top, end, bottom}, columnWidth,
    //  fillsHeight, rows: [{height, cells: [{card, width}]}]}
    Q_INVOKABLE QVariantMap layout(double width, double height, double platformScale) const;
    // The drop of the one-column layout; false (nothing saved) when the card stays put.
    Q_INVOKABLE bool drop(int from, int to);

    // {hasProfiles, running, suspended, chip, chipTone, toggleLabel, ip, countryCode, failed,
    //  loading, qualityLoading, chips: [{text, tone}], organization (null while loading), runTime}
    Q_INVOKABLE QVariantMap outbound() const;
    // {upload: {speed, speedText, peakText, totalText, values, capacity, version}, download: {...}}
    Q_INVOKABLE QVariantMap traffic() const;
    // {mode, systemProxy, tun, port}
    Q_INVOKABLE QVariantMap settings() const;
    // {address (null while unknown), loading, noNetwork, allowLan, port}
    Q_INVOKABLE QVariantMap intranet() const;
    // {exists, label, hasUrl, daysLeft (null), hasInfo, fraction, percent, usageText, line}
    Q_INVOKABLE QVariantMap profile() const;
    // [{name, initial, selected, delay (null), delayText}]
    Q_INVOKABLE QVariantList groups() const;

    Q_INVOKABLE void toggleRunning();
    Q_INVOKABLE void changeMode(const QString& mode);
    // The takeover switch of `which` ("systemProxy" or "tun") turned to `on`.
    Q_INVOKABLE void setTakeover(const QString& which, bool on);
    Q_INVOKABLE void setAllowLan(bool on);
    Q_INVOKABLE void retryIp();
    Q_INVOKABLE void openPage(const QString& label);
    Q_INVOKABLE void openGroup(const QString& name);
    Q_INVOKABLE void updateProfile();
    // Asks, then restarts the core; nothing while connecting or during the hold.
    Q_INVOKABLE void pressCoreStatus();
    Q_INVOKABLE void copyToClipboard(const QString& text);
    // The exit address in a message dialog.
    Q_INVOKABLE void showAddress(const QString& ip);

    // For tests.
    void setOwnMemory(OwnMemory own) { ownMemory_ = std::move(own); }
    bool holding() const { return hold_.isActive(); }

  signals:
    void changed();
    void trafficChanged();
    void orderChanged();
    void coreStatusChanged();
    void memoryChanged();

  private:
    void follow();
    void followQuality();
    void scheduleChanged();
    void onCoreStatus(models::CoreStatus status);
    common::Deferred<void> pollMemory(std::function<bool()> isCurrent);
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    providers::Subscription qualitySub_;
    std::string qualityIp_;
    int revision_ = 0;
    bool changePending_ = false;
    int trafficRevision_ = 0;
    Order order_ = DefaultOrder();
    models::CoreStatus status_ = models::CoreStatus::disconnected;
    QTimer hold_;
    double memory_ = 0;
    std::vector<double> memoryHistory_;
    bool memoryActive_ = false;
    OwnMemory ownMemory_ = &ResidentSetBytes;
    std::unique_ptr<widgets::ActivePollingMixin> memoryPoll_;
    // The run time, the traffic and the memory are let out on the shared tick.
    std::shared_ptr<DashboardTick> tick_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Module "ZelkVarnel.Dashboard" 1.0.
void registerQmlTypes();

}  // namespace app::views::dashboard
