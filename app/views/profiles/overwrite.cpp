#include "app/views/profiles/overwrite.h"

#include "app/providers/actions/actions.h"
#include "app/providers/database.h"
#include "app/views/config/view_models.h"

namespace app::views::profiles {

namespace p = providers;
namespace a = providers::actions;

ProfileRuleStore::ProfileRuleStore(QObject* parent) : ProfileRuleStore(config::viewContainerOrDetached(), parent) {}

ProfileRuleStore::ProfileRuleStore(p::Container& container, QObject* parent)
    : rules::RuleStore(parent), container_(&container) {}

ProfileRuleStore::~ProfileRuleStore() = default;

void ProfileRuleStore::setProfileId(const QString& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok || id_ == n) return;
    id_ = n;
    sub_ = container_->listen<p::AsyncValue<rules::RuleList>>(p::profileAddedRulesProvider(n),
                                                              [this](const auto&, const auto&) { emit changed(); });
    emit changed();
}

rules::RuleList ProfileRuleStore::rules() const {
    if (!id_) return {};
    return container_->read(p::profileAddedRulesProvider(*id_)).value.value_or(rules::RuleList());
}

void ProfileRuleStore::put(const models::Rule& rule) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->put(rule);
}

void ProfileRuleStore::order(std::size_t oldIndex, std::size_t newIndex) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->order(oldIndex, newIndex);
}

void ProfileRuleStore::delAll(const std::vector<std::int64_t>& ids) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->delAll(ids);
}

OverwriteModel::OverwriteModel(QObject* parent) : OverwriteModel(config::viewContainerOrDetached(), parent) {}

OverwriteModel::OverwriteModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {}

OverwriteModel::~OverwriteModel() { container_->notifier<a::SetupAction>(a::setupActionProvider)->autoApplyProfile(); }

}  // namespace app::views::profiles
