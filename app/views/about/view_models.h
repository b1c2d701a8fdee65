#pragma once

// The about and developer screens' view-models (module "ZelkVarnel.About"): the hidden tap area,
// the update check, and the developer screen's test and maintenance actions. They act on the
// container the settings screens use (`config::viewContainer`).

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "app/common/clock.h"
#include "app/common/net/release.h"
#include "app/providers/container.h"
#include "app/views/about/rules.h"

namespace app::views::about {

// Where the update check asks (a test or a setting points it at a local server) and the clock
// the tap counter runs on; the process's defaults unless set.
void setReleaseSource(std::optional<common::net::ReleaseSource> source);
common::net::ReleaseSource releaseSource();
void setAboutClock(common::Clock* clock);

class AboutModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)

  public:
    explicit AboutModel(QObject* parent = nullptr);
    AboutModel(providers::Container& container, QObject* parent = nullptr);
    ~AboutModel() override;

    QString version() const;
    bool checking() const { return checking_; }
    // The header's tap: the fifth in a row turns developer mode on.
    Q_INVOKABLE void tap();
    // Asks the release service once; the answer arrives as `updateChecked`.
    Q_INVOKABLE void checkUpdate();

  signals:
    void checkingChanged();
    // {found: bool, tag, notes, url}; found false also for a failed check.
    void updateChecked(const QVariantMap& result);

  private:
    void enableDeveloperMode();
    providers::Container* container_;
    DeveloperModeDetector detector_;
    bool checking_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};


class DeveloperModel : public QObject {
    Q_OBJECT

  public:
    explicit DeveloperModel(QObject* parent = nullptr);
    DeveloperModel(providers::Container& container, QObject* parent = nullptr);
    // Four notices, one per level.
    Q_INVOKABLE void messageTest();
    // A thousand random lines into the app's log ring.
    Q_INVOKABLE void logsTest();
    // The store action's wipe, which ends the app (asked for confirmation by the page first).
    Q_INVOKABLE void clearData();
    // The store action's sweep: profile and script files no database row lists are deleted.
    Q_INVOKABLE void pruneCache();

  private:
    providers::Container* container_;
};

// Module "ZelkVarnel.About" 1.0: the view-models above.
void registerQmlTypes();

}  // namespace app::views::about
