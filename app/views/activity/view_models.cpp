/*
 * Backs the activity page's tab strip. Nothing about the tabs is cached: each read derives the
 * list from the container's current openLogs and resolves the kept choice against it, so a
 * settings change needs only the changed() signal to make QML read again. The container must
 * outlive the model.
 */
#include "app/views/activity/view_models.h"

#include <QQmlEngine>

#include "app/providers/config.h"
#include "app/views/activity/rules.h"
#include "app/views/config/view_models.h"

namespace app::views::activity {

namespace p = app::providers;

namespace {

p::Container& ActivityContainer() {
    if (auto* c = config::viewContainer()) return *c;
    // Reached when viewContainer() gives null. Built once and never deleted, so the returned
    // reference stays valid until the process ends.
    static p::Container* detached = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *detached;
}

}  // namespace

ActivityModel::ActivityModel(QObject* parent) : ActivityModel(ActivityContainer(), parent) {}

ActivityModel::ActivityModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {
    sub_ = container_->listenAny(p::appSettingProvider.key, [this] { emit changed(); });
}

bool ActivityModel::openLogs() const { return container_->read(p::appSettingProvider).openLogs; }

QStringList ActivityModel::tabs() const {
    QStringList out;
    for (const auto& t : ActivityTabsOf(openLogs())) out.push_back(QString::fromStdString(t));
    return out;
}

QString ActivityModel::selected() const {
    return QString::fromStdString(SelectedTabOf(kept_, ActivityTabsOf(openLogs())));
}

void ActivityModel::select(const QString& tab) {
    const auto tabs = ActivityTabsOf(openLogs());
    // An unknown tab leaves the kept choice alone and emits nothing.
    if (std::find(tabs.begin(), tabs.end(), tab.toStdString()) == tabs.end()) return;
    kept_ = tab.toStdString();
    emit changed();
}

void registerQmlTypes() { qmlRegisterType<ActivityModel>("ZelkVarnel.Activity", 1, 0, "ActivityModel"); }

}  // namespace app::views::activity
