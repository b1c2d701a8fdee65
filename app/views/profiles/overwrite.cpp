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

OverwriteModel::OverwriteModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    for (const auto& key : {p::profilesProvider.key, p::scriptsProvider.key}) {
        subs_.push_back(container_->listenAny(key, [this] { emit changed(); }));
    }
}

OverwriteModel::~OverwriteModel() { container_->notifier<a::SetupAction>(a::setupActionProvider)->autoApplyProfile(); }

void OverwriteModel::setProfileId(const QString& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok || id_ == n) return;
    id_ = n;
    emit changed();
}

std::optional<models::Profile> OverwriteModel::profile() const {
    if (!id_) return std::nullopt;
    return models::ProfilesExt::getProfile(container_->read(p::profilesProvider), *id_);
}

QString OverwriteModel::overwriteType() const {
    const auto p = profile();
    return p ? QString::fromLatin1(enums::NameOf(p->overwriteType).data()) : QStringLiteral("standard");
}

void OverwriteModel::setOverwriteType(const QString& type) {
    const auto kind = enums::FromName<models::OverwriteType>(type.toStdString());
    const auto p = profile();
    if (!kind || !p || p->overwriteType == *kind) return;
    container_->notifier<p::Profiles>(p::profilesProvider)
        ->updateProfile(p->id, [k = *kind](const models::Profile& old) { return old.copyWith({.overwriteType = k}); });
}

QString OverwriteModel::scriptId() const {
    const auto p = profile();
    return p && p->scriptId ? QString::number(*p->scriptId) : QString();
}

void OverwriteModel::setScriptId(const QString& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    const auto p = profile();
    if (!ok || !p || p->scriptId == n) return;
    container_->notifier<p::Profiles>(p::profilesProvider)
        ->updateProfile(p->id, [n](const models::Profile& old) { return old.copyWith({.scriptId = n}); });
}

QVariantList OverwriteModel::scripts() const {
    QVariantList out;
    const auto list = container_->read(p::scriptsProvider);
    for (const auto& s : list.value.value_or(models::List<models::Script>())) {
        out.push_back(QVariantMap{{"id", QString::number(s.id)}, {"label", QString::fromStdString(s.label)}});
    }
    return out;
}

}  // namespace app::views::profiles
