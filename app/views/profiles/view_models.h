#pragma once

// The profiles page's view-model (module "ZelkVarnel.Profiles"): the cards from the app state, the
// grid's columns, selecting, updating all, the order sheet's save, the card menu's operations and
// the add page's four ways in. Every change goes through the app's actions and notifiers; questions
// go through the app's dialogs, and results that come back after a wait reach the page only while
// the model lives.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include "app/common/deferred.h"
#include "app/models/profile.h"
#include "app/providers/container.h"

namespace app::views::profiles {

class ProfilesModel : public QObject {
    Q_OBJECT
    // [{id, label, url, subscription, selected, updating, updateText, usage: {used, total, expire,
    //   fraction} or null}], in the stored order.
    Q_PROPERTY(QVariantList profiles READ profiles NOTIFY changed)
    Q_PROPERTY(QString currentId READ currentId NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool updatingAll READ updatingAll NOTIFY changed)
    // The card ages are read again every minute while this holds (the page is shown).
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

  public:
    explicit ProfilesModel(QObject* parent = nullptr);
    ProfilesModel(providers::Container& container, QObject* parent = nullptr);
    ~ProfilesModel() override;

    QVariantList profiles() const;
    QString currentId() const;
    bool loading() const;
    bool updatingAll() const { return updatingAll_; }
    bool active() const { return tick_.isActive(); }
    void setActive(bool active);

    // {columns, spacing}
    Q_INVOKABLE QVariantMap grid(double width, double textScale) const;
    Q_INVOKABLE void select(const QString& id);
    // Updates every subscription at once; the failures come in one `updatingMessages`.
    Q_INVOKABLE void updateAll();
    // [{name, children: [...]}] of Part's card menu for the profile.
    Q_INVOKABLE QVariantList menu(const QString& id) const;
    Q_INVOKABLE void sync(const QString& id);
    Q_INVOKABLE void deleteProfile(const QString& id);
    Q_INVOKABLE void copyLink(const QString& id);
    Q_INVOKABLE void exportFile(const QString& id);
    // The document the core would get for the profile, overrides applied: `previewReady` later
    // (an empty text after a failure, which is shown as a notice).
    Q_INVOKABLE void preview(const QString& id);
    // {used, total, expire} texts of the subscription dialog.
    Q_INVOKABLE QVariantMap subscriptionDetail(const QString& id) const;

    // The order sheet: its rows [{id, label}], a drop, and Save.
    Q_INVOKABLE QVariantList orderRows() const;
    Q_INVOKABLE QStringList moved(const QStringList& ids, int from, int to) const;
    Q_INVOKABLE void saveOrder(const QStringList& ids);

    // The add page.
    Q_INVOKABLE QString urlError(const QString& text) const;
    Q_INVOKABLE QString shareLinksError(const QString& text) const;
    Q_INVOKABLE void addFromUrl(const QString& text);
    Q_INVOKABLE void addFromFile();
    Q_INVOKABLE void addFromQrCode();
    Q_INVOKABLE void importShareLinks(const QString& text);

    // For tests: settles when the last operation started here has.
    common::Deferred<void> lastRun() const { return lastRun_; }

  signals:
    void changed();
    void activeChanged();
    // The update-all failures: [{label, message}] in the order they arrived.
    void updatingMessages(const QVariantList& rows);
    void previewReady(const QString& id, const QString& text);
    // An add operation took over: the add page closes.
    void addPageClosed();

  private:
    void follow();
    void scheduleChanged();
    std::optional<models::Profile> find(const QString& id) const;
    // Marks the page's loading while `run` is in flight.
    common::Deferred<void> underLoading(common::Deferred<void> run);

    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    bool changePending_ = false;
    bool updatingAll_ = false;
    int loadingRuns_ = 0;
    QTimer tick_;
    common::Deferred<void> lastRun_ = common::Deferred<void>::ready();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void registerQmlTypes();

}  // namespace app::views::profiles
