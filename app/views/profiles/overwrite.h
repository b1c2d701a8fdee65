#pragma once

// The override page's state: the profile's own added rules as a rule store for the added-rules
// list (its standard override), and the page's end, which applies the current profile again.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

#include "app/features/overwrite/rule.h"
#include "app/providers/container.h"
#include "app/views/common/list_screen.h"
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

// The standard override of one profile: its own added rules (a selection for deleting, the rule
// dialog's form for adding and editing, moves), its match target with the names the profile's
// configuration offers, and the global added rules switched on or off for this profile alone.
class StandardOverwriteModel : public ListScreenModel {
    Q_OBJECT
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY changed)
    // Rule rows (`RuleRowOf`, MATCH accepted, no test of the list's own).
    Q_PROPERTY(QVariantList rules READ rules NOTIFY listChanged)
    // The stored match target, "" for none ("Follow profile").
    Q_PROPERTY(QString matchTarget READ matchTarget NOTIFY changed)
    Q_PROPERTY(QString matchTargetText READ matchTargetText NOTIFY changed)
    Q_PROPERTY(bool matchTargetValid READ matchTargetValid NOTIFY changed)
    // The match-target sheet's sections ({title, items: [{value, label, subtitle}]}).
    Q_PROPERTY(QVariantList matchSections READ matchSections NOTIFY changed)
    // [{id, raw, enabled}] of the global added rules.
    Q_PROPERTY(QVariantList globalRules READ globalRules NOTIFY changed)

  public:
    explicit StandardOverwriteModel(QObject* parent = nullptr);
    StandardOverwriteModel(providers::Container& container, QObject* parent = nullptr);
    ~StandardOverwriteModel() override;

    QString profileId() const { return id_ ? QString::number(*id_) : QString(); }
    void setProfileId(const QString& id);
    QVariantList rules() const;
    QString matchTarget() const;
    QString matchTargetText() const;
    bool matchTargetValid() const;
    QVariantList matchSections() const;
    QVariantList globalRules() const;

    // The rule dialog's form for the rule `id`, or for a new rule ("" or an id not listed).
    Q_INVOKABLE QObject* ruleForm(const QString& id);
    // Stores the rule a confirmed form holds: a new one first, a changed one in its place.
    Q_INVOKABLE void putFrom(QObject* form);
    Q_INVOKABLE void move(int from, int to);
    // "" stores none.
    Q_INVOKABLE void setMatchTarget(const QString& name);
    Q_INVOKABLE void setGlobalRuleEnabled(const QString& id, bool enabled);

  signals:
    void changed();

  protected:
    std::vector<std::int64_t> rowIds() const override;
    void deleteRows(const std::vector<std::int64_t>& ids) override;

  private:
    rules::RuleList addedRules() const;
    std::optional<models::Profile> profile() const;
    std::optional<models::VarnelConfig> config() const;
    providers::Container* container_;
    std::optional<std::int64_t> id_;
    std::vector<providers::Subscription> subs_;
};

// Whether the match target names something: none, DIRECT or REJECT, or while the configuration has
// not loaded always; else a group or proxy of the configuration.
bool MatchTargetIsValid(const std::optional<std::string>& target, const std::optional<models::VarnelConfig>& config);

}  // namespace app::views::profiles
