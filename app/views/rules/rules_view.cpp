#include "app/views/rules/rules_view.h"

#include <QQmlEngine>

#include <algorithm>

#include <QString>

#include "app/features/overwrite/rule.h"
#include "app/providers/container.h"
#include "app/providers/database.h"
#include "app_localizations.h"

namespace app::views::rules {

// ---- Stores ----

struct ContainerRuleStore::Subs {
    providers::Subscription rules;
};

ContainerRuleStore::ContainerRuleStore(providers::Container& container, QObject* parent)
    : RuleStore(parent), container_(container), subs_(std::make_unique<Subs>()) {
    subs_->rules = container_.listen<providers::AsyncValue<RuleList>>(
        providers::globalRulesProvider, [this](const auto&, const auto&) { emit changed(); });
}

ContainerRuleStore::~ContainerRuleStore() = default;

RuleList ContainerRuleStore::rules() const {
    // Until the first value arrives the list is empty.
    return container_.read(providers::globalRulesProvider).value.value_or(RuleList());
}

void ContainerRuleStore::put(const Rule& rule) {
    container_.notifier<providers::GlobalRules>(providers::globalRulesProvider)->put(rule);
}

void ContainerRuleStore::order(std::size_t oldIndex, std::size_t newIndex) {
    container_.notifier<providers::GlobalRules>(providers::globalRulesProvider)->order(oldIndex, newIndex);
}

void ContainerRuleStore::delAll(const std::vector<std::int64_t>& ids) {
    container_.notifier<providers::GlobalRules>(providers::globalRulesProvider)->delAll(ids);
}

void MemoryRuleStore::put(const Rule& rule) {
    auto it = std::find_if(list_.begin(), list_.end(), [&](const Rule& r) { return r.id == rule.id; });
    if (it != list_.end())
        *it = rule;
    else
        list_.insert(list_.begin(), rule);
    emit changed();
}

void MemoryRuleStore::order(std::size_t oldIndex, std::size_t newIndex) {
    if (oldIndex >= list_.size() || newIndex >= list_.size()) return;
    Rule moved = list_[oldIndex];
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(oldIndex));
    list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(newIndex), std::move(moved));
    emit changed();
}

void MemoryRuleStore::delAll(const std::vector<std::int64_t>& ids) {
    std::erase_if(list_, [&](const Rule& r) { return std::find(ids.begin(), ids.end(), r.id) != ids.end(); });
    emit changed();
}

QString MemoryRuleStore::add(const QString& text) {
    list_.push_back(Rule::parse(text.toStdString()));
    emit changed();
    return QString::number(list_.back().id);
}

// ---- Rows ----

std::string shownTarget(const Rule& rule, const std::string& matchLabel) {
    const std::string target = rule.ruleTarget.value_or("");
    return QString::fromStdString(target).compare(u"MATCH", Qt::CaseInsensitive) == 0 ? matchLabel : target;
}

std::string ruleTitle(const Rule& rule) {
    Rule bare = rule;
    bare.ruleTarget.reset();
    bare.noResolve = false;
    bare.src = false;
    std::string text = bare.rawValue();
    while (!text.empty() && text.back() == ',') text.pop_back();
    return text;
}

// ---- The view-model ----

AddedRulesViewModel::AddedRulesViewModel(QObject* parent) : ListScreenModel(parent) {}

void AddedRulesViewModel::setStore(RuleStore* store) {
    if (store == store_) return;
    if (store_) disconnect(store_, nullptr, this, nullptr);
    store_ = store;
    if (store_) {
        connect(store_, &RuleStore::changed, this, &AddedRulesViewModel::listChanged);
        connect(store_, &QObject::destroyed, this, [this] { setStore(nullptr); });
    }
    emit storeChanged();
    emit listChanged();
}

QVariantList AddedRulesViewModel::ruleRows() const {
    QVariantList out;
    if (!store_) return out;
    const std::string match = l10n::currentAppLocalizations().matchTarget();
    for (const Rule& r : store_->rules()) {
        QVariantMap row = features::overwrite::RuleRowOf(r, true);
        row["text"] = QString::fromStdString(r.rawValue());
        row["title"] = QString::fromStdString(ruleTitle(r));
        row["target"] = QString::fromStdString(shownTarget(r, match));
        out.push_back(row);
    }
    return out;
}

QObject* AddedRulesViewModel::ruleForm(const QString& id) {
    std::optional<Rule> edited;
    if (store_) {
        for (const Rule& r : store_->rules())
            if (QString::number(r.id) == id) edited = r;
    }
    auto* form = new features::overwrite::RuleForm(edited);
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

void AddedRulesViewModel::putFrom(QObject* form) {
    auto* f = qobject_cast<features::overwrite::RuleForm*>(form);
    if (store_ && f && f->result()) store_->put(*f->result());
}

std::vector<std::int64_t> AddedRulesViewModel::rowIds() const {
    std::vector<std::int64_t> all;
    if (store_)
        for (const Rule& r : store_->rules()) all.push_back(r.id);
    return all;
}

void AddedRulesViewModel::deleteRows(const std::vector<std::int64_t>& ids) {
    if (store_) store_->delAll(ids);
}

void AddedRulesViewModel::putRule(const QString& id, const QString& text) {
    if (!store_ || text.trimmed().isEmpty()) return;
    std::optional<Rule> edited;
    if (!id.isEmpty()) {
        const RuleList list = store_->rules();
        auto it =
            std::find_if(list.begin(), list.end(), [&](const Rule& r) { return r.id == id.toLongLong(); });
        if (it != list.end()) edited = *it;
    }
    Rule rule = Rule::parse(text.trimmed().toStdString(), edited ? std::optional(edited->id) : std::nullopt);
    rule.order = edited ? edited->order : std::nullopt;
    store_->put(rule);
}

void AddedRulesViewModel::move(int from, int to) {
    if (!store_ || from == to || from < 0 || to < 0) return;
    const auto size = static_cast<int>(store_->rules().size());
    if (from >= size || to >= size) return;
    store_->order(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

void registerQmlTypes() {
    qmlRegisterUncreatableType<RuleStore>("ZelkVarnel.Rules", 1, 0, "RuleStore", "a store comes from C++");
    qmlRegisterType<MemoryRuleStore>("ZelkVarnel.Rules", 1, 0, "MemoryRuleStore");
    qmlRegisterType<AddedRulesViewModel>("ZelkVarnel.Rules", 1, 0, "AddedRulesViewModel");
}

}  // namespace app::views::rules
