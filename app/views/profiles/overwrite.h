#pragma once

// The override page's state: the profile's own added rules as a rule store for the added-rules
// list (its standard override), and the page's end, which applies the current profile again.

#include <QObject>
#include <QString>

#include <optional>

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

// Lives as long as the override page: its end applies the current profile (not forced) once.
class OverwriteModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString profileId MEMBER profileId_)

  public:
    explicit OverwriteModel(QObject* parent = nullptr);
    OverwriteModel(providers::Container& container, QObject* parent = nullptr);
    ~OverwriteModel() override;

  private:
    providers::Container* container_;
    QString profileId_;
};

}  // namespace app::views::profiles
