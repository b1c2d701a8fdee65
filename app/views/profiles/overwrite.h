#pragma once

// The override page's state: the profile's own added rules as a rule store for the added-rules
// list (its standard override), and the page's end, which applies the current profile again.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

#include "app/providers/container.h"
#include "app/views/rules/rules_view.h"

namespace app::views::profiles {

class ProfileRuleStore : public rules::RuleStore {
    Q_OBJECT
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)

  public:
    explicit ProfileRuleStore(QObject* parent = nullptr);
    ProfileRuleStore(providers::Container& container, QObject* parent = nullptr);
    ~ProfileRuleStore() override;

    QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
    void setProfileId(const QString& id);
    rules::RuleList rules() const override;
    void put(const models::Rule& rule) override;
    void order(std::size_t oldIndex, std::size_t newIndex) override;
    void delAll(const std::vector<std::int64_t>& ids) override;

  private:
    providers::Container* container_;
    std::optional<std::int64_t> id_;
    providers::Subscription sub_;
};

// The override page's choice for one profile: the kind ("standard", "script", "custom") and the
// script a script override runs, stored on the profile as they change (a kind switched away and
// back keeps its script). Its end applies the current profile (not forced) once.
class OverwriteModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)
    Q_PROPERTY(QString overwriteType READ overwriteType WRITE setOverwriteType NOTIFY changed)
    Q_PROPERTY(QString scriptId READ scriptId WRITE setScriptId NOTIFY changed)
    // [{id, label}] of the stored scripts.
    Q_PROPERTY(QVariantList scripts READ scripts NOTIFY changed)

  public:
    explicit OverwriteModel(QObject* parent = nullptr);
    OverwriteModel(providers::Container& container, QObject* parent = nullptr);
    ~OverwriteModel() override;

    QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
    void setProfileId(const QString& id);
    QString overwriteType() const;
    void setOverwriteType(const QString& type);
    QString scriptId() const;
    void setScriptId(const QString& id);
    QVariantList scripts() const;

  signals:
    void changed();

  private:
    std::optional<models::Profile> profile() const;
    providers::Container* container_;
    std::optional<std::int64_t> id_;
    std::vector<providers::Subscription> subs_;
};

}  // namespace app::views::profiles
