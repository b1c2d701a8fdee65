#pragma once

// The activity page's view-model (module "ZelkVarnel.Activity"): the tabs follow the app setting
// `openLogs`; the chosen tab lives as long as the view.

#include <QObject>
#include <QString>
#include <QStringList>

#include "app/providers/container.h"

namespace app::views::activity {

class ActivityModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList tabs READ tabs NOTIFY changed)
    Q_PROPERTY(QString selected READ selected NOTIFY changed)

  public:
    explicit ActivityModel(QObject* parent = nullptr);
    ActivityModel(providers::Container& container, QObject* parent = nullptr);
    QStringList tabs() const;
    QString selected() const;
    Q_INVOKABLE void select(const QString& tab);

  signals:
    void changed();

  private:
    bool openLogs() const;
    providers::Container* container_;
    providers::Subscription sub_;
    std::string kept_ = "connections";
};

// Module "ZelkVarnel.Activity" 1.0.
void registerQmlTypes();

}  // namespace app::views::activity
