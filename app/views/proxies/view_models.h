#pragma once

// The proxies screen's view-model (module "ZelkVarnel.Proxies"): the groups of the current mode
// filtered by the screen's query, each card's selection badge and delay, the style record, the
// shown group (the profile's current group name), the list style's unfold set, and the
// selection, delay-test and provider actions, which go through the app's actions.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/models/core.h"
#include "app/providers/container.h"
#include "app/views/proxies/rules.h"

namespace app::views::proxies {

class ProxiesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    // The style record's fields by name: "tab"/"list", "none"/"delay"/"name", "loose"/…, …
    Q_PROPERTY(QString styleType READ styleType NOTIFY changed)
    Q_PROPERTY(QString sortType READ sortType NOTIFY changed)
    Q_PROPERTY(QString layout READ layout NOTIFY changed)
    Q_PROPERTY(QString iconStyle READ iconStyle NOTIFY changed)
    Q_PROPERTY(QString cardType READ cardType NOTIFY changed)
    // Their own signals, raised only when they change: menus built from them stay open meanwhile.
    Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY hasProvidersChanged)
    // A configuration is being applied (the loading tag "proxies").
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QStringList groupNames READ groupNames NOTIFY groupNamesChanged)
    // The shown group: the stored current group's index, else 0.
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
    // One line of each text style, from the view's font metrics:
    // {bodyMedium, bodySmall, labelSmall, titleMedium}.
    Q_PROPERTY(QVariantMap textHeights READ textHeightsMap WRITE setTextHeights NOTIFY textHeightsChanged)
    Q_PROPERTY(double itemHeight READ itemHeight NOTIFY textHeightsChanged)
    Q_PROPERTY(double listHeaderHeight READ listHeaderHeight NOTIFY textHeightsChanged)

  public:
    explicit ProxiesModel(QObject* parent = nullptr);
    ProxiesModel(providers::Container& container, QObject* parent = nullptr);
    ~ProxiesModel() override;

    int revision() const { return revision_; }
    QString styleType() const;
    QString sortType() const;
    QString layout() const;
    QString iconStyle() const;
    QString cardType() const;
    bool hasProviders() const;
    bool loading() const;
    QStringList groupNames() const;
    int currentIndex() const;
    QVariantMap textHeightsMap() const;
    void setTextHeights(const QVariantMap& m);
    double itemHeight() const;
    double listHeaderHeight() const;

    // [{name, type, icon, testUrl, selected (text), count, unfolded, testing}]
    Q_INVOKABLE QVariantList groups() const;
    // The group's cards: [{name, type, desc, selected, badge ("", "check", "pin", "mutedPin"),
    //  delay (null while unknown), delayText, delayColor, pending}]
    Q_INVOKABLE QVariantList proxies(const QString& group) const;
    Q_INVOKABLE int columns(double width) const;
    // The scroll offset that brings the group's selected row under the top (the caller adds 16).
    Q_INVOKABLE double scrollToSelectedOffset(int columns, const QString& group) const;
    // The list style's header offsets, in group order.
    Q_INVOKABLE QVariantList groupOffsets(int columns) const;
    // Null when the header is fully visible.
    Q_INVOKABLE QVariant headerScrollTarget(double top, double p, double visible, double minExtent,
                                            double maxExtent) const;
    // {widths, starts, total}
    Q_INVOKABLE QVariantMap tabExtents(const QVariantList& labelWidths, double minWidth, double padding) const;
    Q_INVOKABLE double edgeFade(double maxScrollExtent, double offset) const;
    Q_INVOKABLE QVariant revealOffset(const QVariantMap& extents, int index, double viewport, double minExtent,
                                      double maxExtent) const;

    // The tab at `index` is shown: its group becomes the profile's current group.
    Q_INVOKABLE void showGroup(int index);
    Q_INVOKABLE void search(const QString& text);
    Q_INVOKABLE void setStyle(const QString& field, const QString& value);
    // A card tapped: chosen, pinned, unpinned, or a warning for a group that cannot choose.
    Q_INVOKABLE void select(const QString& group, const QString& proxy);
    // Tests every proxy of the group; false (nothing started) while a test of it runs already.
    // `testing` of the group's map tells; `delayTestFinished` follows a started one.
    Q_INVOKABLE bool delayTestGroup(const QString& group);
    Q_INVOKABLE void delayTestProxy(const QString& group, const QString& proxy);
    Q_INVOKABLE void toggleFold(const QString& group);

    // The external providers: [{name, type ("Proxy"/"Rule"), chips: [text], sync (an HTTP one),
    //  hasSubscription, subscription: {upload, download, total, expire}, updating}]
    Q_INVOKABLE QVariantList providers() const;
    // Updates one from its source; a refusal in a "Tip" dialog.
    Q_INVOKABLE void updateProvider(const QString& name);
    // Updates every provider; one dialog names every one that failed.
    Q_INVOKABLE void updateAllProviders();
    // Loads a provider from a file the user picks (nothing when none is picked).
    Q_INVOKABLE void sideLoadProvider(const QString& name);
    // Loads the provider from `file`: the core checks the contents first; only once it accepts
    // is the provider's file replaced (whole, by a rename), and only inside the current
    // profile's providers folder. A failure is an error notice and leaves the file as it was.
    Q_INVOKABLE void sideLoadProviderFile(const QString& name, const QString& file);
    // The usage of a provider in a dialog titled "Subscription info".
    Q_INVOKABLE void showSubscriptionInfo(const QString& name);

  signals:
    void changed();
    void hasProvidersChanged();
    void groupNamesChanged();
    void textHeightsChanged();
    // A group's delay test ended (also after a failure).
    void delayTestFinished(const QString& group);
    // Update all ended; `failures` the "name: message" lines (empty when all passed).
    void providersUpdated(const QStringList& failures);
    // A side-load ended; `error` empty when it passed.
    void sideLoaded(const QString& name, const QString& error);

  private:
    void scheduleChanged();
    const models::Group* groupOf(const std::string& name) const;
    std::vector<models::Group> shownGroups() const;
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    int revision_ = 0;
    bool changePending_ = false;
    TextHeights heights_;
    std::vector<models::Group> groups_;
    QStringList names_;
    bool hasProviders_ = false;
    std::set<std::string> testing_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Module "ZelkVarnel.Proxies" 1.0.
void registerQmlTypes();

}  // namespace app::views::proxies
