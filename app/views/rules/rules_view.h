#pragma once

// The global added rules screen's state: the list from a `RuleStore` (the app's `GlobalRules`
// notifier, whose writes give new rules a key before the first and moved rules a key between
// their neighbours), the selection by id, and how a row shows its rule.

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <vector>

#include "app/models/varnel_config.h"
#include "app/views/common/list_screen.h"

namespace app::providers {
class Container;
}

namespace app::views::rules {

using models::Rule;
using RuleList = common::List<Rule>;

class RuleStore : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    virtual RuleList rules() const = 0;
    // Optimistic, like the notifier: the list changes at once.
    virtual void put(const Rule& rule) = 0;
    virtual void order(std::size_t oldIndex, std::size_t newIndex) = 0;
    virtual void delAll(const std::vector<std::int64_t>& ids) = 0;

  signals:
    void changed();
};

class ContainerRuleStore : public RuleStore {
    Q_OBJECT

  public:
    explicit ContainerRuleStore(providers::Container& container, QObject* parent = nullptr);
    ~ContainerRuleStore() override;
    RuleList rules() const override;
    void put(const Rule& rule) override;
    void order(std::size_t oldIndex, std::size_t newIndex) override;
    void delAll(const std::vector<std::int64_t>& ids) override;

  private:
    struct Subs;
    providers::Container& container_;
    std::unique_ptr<Subs> subs_;
};

// A list in memory (new rules on top, moves without keys): the gallery's and the view tests'.
class MemoryRuleStore : public RuleStore {
    Q_OBJECT

  public:
    using RuleStore::RuleStore;
    RuleList rules() const override { return RuleList(list_); }
    void put(const Rule& rule) override;
    void order(std::size_t oldIndex, std::size_t newIndex) override;
    void delAll(const std::vector<std::int64_t>& ids) override;
    // Adds the rule of that text (at the end); answers its id as text.
    Q_INVOKABLE QString add(const QString& text);

  private:
    std::vector<Rule> list_;
};

// The target a row shows: "MATCH" in any letter case reads as `matchLabel`.
std::string shownTarget(const Rule& rule, const std::string& matchLabel);
// The row's title: the rule's text without its target ("DOMAIN-SUFFIX,blocked.test").
std::string ruleTitle(const Rule& rule);

class AddedRulesViewModel : public ListScreenModel {
    Q_OBJECT
    Q_PROPERTY(app::views::rules::RuleStore* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(QVariantList rules READ ruleRows NOTIFY listChanged)

  public:
    explicit AddedRulesViewModel(QObject* parent = nullptr);
    RuleStore* store() const { return store_; }
    void setStore(RuleStore* store);
    // A rule row of the rule lists ({id, name, payload, target, tone, invalid, tip, raw}) with
    // {text, title} per rule; the target reads as "MATCH-TARGET" for MATCH.
    QVariantList ruleRows() const;
    // The rule dialog's state for the rule `id` ("" for a new rule), owned by the script engine.
    Q_INVOKABLE QObject* ruleForm(const QString& id);
    // The dialog's answer: the form's rule stored (an edited rule keeps its id and key).
    Q_INVOKABLE void putFrom(QObject* form);
    // The rule dialog's answer: a rule's text for the rule `id` ("" for a new rule). An edited
    // rule keeps its id and ordering key, so it keeps its place; a new one stands at the top.
    Q_INVOKABLE void putRule(const QString& id, const QString& text);
    Q_INVOKABLE void move(int from, int to);

  signals:
    void storeChanged();

  protected:
    std::vector<std::int64_t> rowIds() const override;
    void deleteRows(const std::vector<std::int64_t>& ids) override;

  private:
    RuleStore* store_ = nullptr;
};

// "ZelkVarnel.Rules": AddedRulesViewModel, MemoryRuleStore and the uncreatable RuleStore.
void registerQmlTypes();

}  // namespace app::views::rules
