/*
 * Connects the override pages to the stored profiles, rules and scripts: one class serves a
 * profile's added rules, one the choice of override type and script, one the standard override.
 * Each is given a profile id as text and then reads the container on every call instead of keeping
 * its own copy of the data. Writes go to the providers' notifiers, and listeners turn the
 * resulting changes into signals that make views read again. Until an id is set, reads give empty
 * or default values and writes do nothing.
 */
#include "app/views/profiles/overwrite.h"

#include "app/providers/actions/actions.h"
#include "app/providers/database.h"
#include "app/providers/state/system.h"
#include "app_localizations.h"

#include <QQmlEngine>
#include "app/views/config/view_models.h"

namespace app::views::profiles {

namespace p = providers;
namespace a = providers::actions;
namespace ov = features::overwrite;

ProfileRuleStore::ProfileRuleStore(QObject* parent) : ProfileRuleStore(config::viewContainerOrDetached(), parent) {}

ProfileRuleStore::ProfileRuleStore(p::Container& container, QObject* parent)
    : rules::RuleStore(parent), container_(&container) {}

ProfileRuleStore::~ProfileRuleStore() = default;

// Text that is not a number is ignored and the earlier id stays, as does a repeat of the current
// id, so neither subscribes again nor emits.
void ProfileRuleStore::setProfileId(const QString& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok || id_ == n) return;
    id_ = n;
    // The handle is kept in the single sub_ member, so setting another id replaces the one for the
    // previous profile.
    sub_ = container_->listen<p::AsyncValue<rules::RuleList>>(p::profileAddedRulesProvider(n),
                                                              [this](const auto&, const auto&) { emit changed(); });
    emit changed();
}

rules::RuleList ProfileRuleStore::rules() const {
    if (!id_) return {};
    // Rules that are not loaded yet read as an empty list; callers cannot tell that from a profile
    // without rules.
    return container_->read(p::profileAddedRulesProvider(*id_)).value.value_or(rules::RuleList());
}

void ProfileRuleStore::put(const models::Rule& rule) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->put(rule);
}

// Both indexes are passed on as they come, so the caller keeps them within the list.
void ProfileRuleStore::order(std::size_t oldIndex, std::size_t newIndex) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->order(oldIndex, newIndex);
}

void ProfileRuleStore::delAll(const std::vector<std::int64_t>& ids) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->delAll(ids);
}

OverwriteModel::OverwriteModel(QObject* parent) : OverwriteModel(config::viewContainerOrDetached(), parent) {}

OverwriteModel::OverwriteModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    // Scripts are watched as well because the page lists their labels, which can change without
    // any change to a profile.
    for (const auto& key : {p::profilesProvider.key, p::scriptsProvider.key}) {
        subs_.push_back(container_->listenAny(key, [this] { emit changed(); }));
    }
}

// Edits are stored as they are made, but the profile is applied again here, once, when the page's
// model goes. The container must still be alive at that point.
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
    // Looked up anew each time, so a profile deleted while the page is open gives nullopt and the
    // setters below stop there.
    return models::ProfilesExt::getProfile(container_->read(p::profilesProvider), *id_);
}

QString OverwriteModel::overwriteType() const {
    const auto p = profile();
    return p ? QString::fromLatin1(enums::NameOf(p->overwriteType).data()) : QStringLiteral("standard");
}

void OverwriteModel::setOverwriteType(const QString& type) {
    const auto kind = enums::FromName<models::OverwriteType>(type.toStdString());
    const auto p = profile();
    // An unknown type name, a missing profile and the type already stored all end here without a
    // write.
    if (!kind || !p || p->overwriteType == *kind) return;
    // The change is made on the record the notifier hands over, not on the copy read above.
    container_->notifier<p::Profiles>(p::profilesProvider)
        ->updateProfile(p->id, [k = *kind](const models::Profile& old) { return old.copyWith({.overwriteType = k}); });
}

QString OverwriteModel::scriptId() const {
    const auto p = profile();
    return p && p->scriptId ? QString::number(*p->scriptId) : QString();
}

void OverwriteModel::setScriptId(const QString& id) {
    // "" chooses no script: a tap on the chosen one clears it.
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    const auto p = profile();
    // An empty id also fails to parse, so it is let through separately: "7" gives 7, "" gives no
    // script, and "abc" is rejected.
    if ((!ok && !id.isEmpty()) || !p) return;
    const std::optional<std::int64_t> next = ok ? std::optional<std::int64_t>(n) : std::nullopt;
    if (p->scriptId == next) return;
    container_->notifier<p::Profiles>(p::profilesProvider)->updateProfile(p->id, [next](const models::Profile& old) {
        models::Profile changed = old;
        // Assigned on a copy so that an empty value can be stored as well as an id.
        changed.scriptId = next;
        return changed;
    });
}

QVariantList OverwriteModel::scripts() const {
    QVariantList out;
    const auto list = container_->read(p::scriptsProvider);
    for (const auto& s : list.value.value_or(models::List<models::Script>())) {
        // Ids travel as text because a JavaScript number holds integers exactly only up to 2^53,
        // and these have 64 bits.
        out.push_back(QVariantMap{{"id", QString::number(s.id)}, {"label", QString::fromStdString(s.label)}});
    }
    return out;
}

// ---- The standard override ----

bool MatchTargetIsValid(const std::optional<std::string>& target, const std::optional<models::VarnelConfig>& config) {
    // No target means the profile's own is followed, and without a parsed config there is nothing
    // to check against; both count as valid, so no error shows while the parse is loading.
    if (!target || !config) return true;
    if (enums::RuleTarget::baseTargets().count(*target)) return true;
    // Names must match exactly, including case: with a group "Auto" as the only candidate, "Auto"
    // passes and "auto" does not.
    for (const auto& g : config->proxyGroups)
        if (g.name == *target) return true;
    for (const auto& p : config->proxies)
        if (p.name == *target) return true;
    return false;
}

StandardOverwriteModel::StandardOverwriteModel(QObject* parent)
    : StandardOverwriteModel(config::viewContainerOrDetached(), parent) {}

StandardOverwriteModel::StandardOverwriteModel(p::Container& container, QObject* parent)
    : ListScreenModel(parent), container_(&container) {
    // These two subscriptions do not depend on the profile and must stay the first two entries of
    // subs_, since setProfileId cuts the list back to them.
    subs_.push_back(container_->listenAny(p::profilesProvider.key, [this] { emit changed(); }));
    subs_.push_back(container_->listen<p::AsyncValue<rules::RuleList>>(
        p::globalRulesProvider, [this](const auto&, const auto&) { emit changed(); }));
}

StandardOverwriteModel::~StandardOverwriteModel() = default;

void StandardOverwriteModel::setProfileId(const QString& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok || id_ == n) return;
    id_ = n;
    // Drops the previous profile's three subscriptions and keeps the constructor's two. Another
    // subscription added in the constructor needs this number raised with it.
    subs_.resize(2);
    // Added rules are the rows of the list, hence listChanged; the other subscriptions emit
    // changed.
    subs_.push_back(container_->listen<p::AsyncValue<rules::RuleList>>(
        p::profileAddedRulesProvider(n), [this](const auto&, const auto&) { emit listChanged(); }));
    subs_.push_back(container_->listen<p::AsyncValue<models::List<std::int64_t>>>(
        p::profileDisabledRuleIdsProvider(n), [this](const auto&, const auto&) { emit changed(); }));
    // Keeps the parse loaded for the row and the sheet.
    subs_.push_back(container_->listen<p::AsyncValue<models::VarnelConfig>>(
        p::varnelConfigProvider(n), [this](const auto&, const auto&) { emit changed(); }));
    // The switch itself alters both the rows and the other properties, so both signals go out
    // without waiting for a provider to change.
    emit changed();
    emit listChanged();
}

rules::RuleList StandardOverwriteModel::addedRules() const {
    if (!id_) return {};
    return container_->read(p::profileAddedRulesProvider(*id_)).value.value_or(rules::RuleList());
}

std::optional<models::Profile> StandardOverwriteModel::profile() const {
    if (!id_) return std::nullopt;
    return models::ProfilesExt::getProfile(container_->read(p::profilesProvider), *id_);
}

std::optional<models::VarnelConfig> StandardOverwriteModel::config() const {
    if (!id_) return std::nullopt;
    // Empty until the document has been parsed, which matchTargetValid and matchSections both
    // allow for.
    return container_->read(p::varnelConfigProvider(*id_)).value;
}

QVariantList StandardOverwriteModel::rules() const {
    QVariantList out;
    for (const auto& r : addedRules()) out.push_back(ov::RuleRowOf(r, true));
    return out;
}

QString StandardOverwriteModel::matchTarget() const {
    const auto p = profile();
    // An empty string stands for no target, the same convention setMatchTarget reads back.
    return p && p->matchTarget ? QString::fromStdString(*p->matchTarget) : QString();
}

QString StandardOverwriteModel::matchTargetText() const {
    const QString t = matchTarget();
    return t.isEmpty() ? QString::fromStdString(l10n::currentAppLocalizations().followProfile()) : t;
}

bool StandardOverwriteModel::matchTargetValid() const {
    const auto p = profile();
    return MatchTargetIsValid(p ? p->matchTarget : std::nullopt, config());
}

// Builds the target sheet as four sections in a fixed order. Without a parsed config the group and
// proxy sections are still returned, with no items, so the section positions do not shift.
QVariantList StandardOverwriteModel::matchSections() const {
    const auto& l = l10n::currentAppLocalizations();
    auto item = [](const std::string& value, const std::string& label, const std::string& subtitle) {
        return QVariantMap{{"value", QString::fromStdString(value)},
                           {"label", QString::fromStdString(label)},
                           {"subtitle", QString::fromStdString(subtitle)}};
    };
    // The empty value makes this entry clear the target when it is passed to setMatchTarget.
    QVariantList none{item("", l.followProfile(), "")};
    QVariantList base;
    for (const auto& n : enums::RuleTarget::baseTargetNames()) base.push_back(item(n, n, ""));
    QVariantList groups;
    QVariantList proxies;
    if (const auto c = config()) {
        for (const auto& g : c->proxyGroups) groups.push_back(item(g.name, g.name, std::string(enums::NameOf(g.type))));
        for (const auto& x : c->proxies) proxies.push_back(item(x.name, x.name, x.type));
    }
    auto section = [](const std::string& title, QVariantList items) {
        return QVariantMap{{"title", QString::fromStdString(title)}, {"items", items}};
    };
    return {section("", none), section(l.basicStrategy(), base), section(l.ruleTarget(), groups),
            section(l.proxies(), proxies)};
}

// Global rules are shared, and a profile stores only the ids it switches off. With rules 3 and 5
// and the stored ids {5}, rule 3 is enabled and 5 is not; before a profile is set, all show as
// enabled.
QVariantList StandardOverwriteModel::globalRules() const {
    QVariantList out;
    const auto all = container_->read(p::globalRulesProvider).value.value_or(rules::RuleList());
    models::List<std::int64_t> off;
    if (id_) off = container_->read(p::profileDisabledRuleIdsProvider(*id_)).value.value_or(off);
    for (const auto& r : all) {
        const bool disabled = std::find(off.begin(), off.end(), r.id) != off.end();
        out.push_back(QVariantMap{{"id", QString::number(r.id)},
                                  {"raw", QString::fromStdString(r.rawValue())},
                                  {"enabled", !disabled}});
    }
    return out;
}

// An id that matches no added rule, the empty one included, opens the form without a rule to edit.
// The form gets a copy, so the stored rule stays as it is until putFrom.
QObject* StandardOverwriteModel::ruleForm(const QString& id) {
    std::optional<models::Rule> edited;
    for (const auto& r : addedRules())
        if (QString::number(r.id) == id) edited = r;
    auto* form = new ov::RuleForm(edited);
    // The form has no parent, so the QML engine is told to own it and frees it once no script
    // refers to it.
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

void StandardOverwriteModel::putFrom(QObject* form) {
    auto* f = qobject_cast<ov::RuleForm*>(form);
    // An object of another type, a null one, or a form without a result stores nothing.
    if (!f || !f->result() || !id_) return;
    container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->put(*f->result());
}

void StandardOverwriteModel::move(int from, int to) {
    const auto size = static_cast<int>(addedRules().size());
    // Checked while still signed, because -1 cast to size_t would become a huge index. With three
    // rules, 0 to 2 are accepted for both positions.
    if (!id_ || from == to || from < 0 || to < 0 || from >= size || to >= size) return;
    container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))
        ->order(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

void StandardOverwriteModel::setMatchTarget(const QString& name) {
    const auto p = profile();
    if (!p) return;
    std::optional<std::string> next;
    // Empty text leaves next unset, which removes the stored target and follows the profile again.
    if (!name.isEmpty()) next = name.toStdString();
    container_->notifier<p::Profiles>(p::profilesProvider)->updateProfile(p->id, [next](const models::Profile& old) {
        models::Profile changed = old;
        changed.matchTarget = next;
        return changed;
    });
}

void StandardOverwriteModel::setGlobalRuleEnabled(const QString& id, bool enabled) {
    bool ok = false;
    const qint64 ruleId = id.toLongLong(&ok);
    if (!ok || !id_) return;
    auto ids = container_->notifier<p::ProfileDisabledRuleIds>(p::profileDisabledRuleIdsProvider(*id_));
    // The stored list names disabled rules, so enabling removes the id and disabling adds it; the
    // global rule itself is not changed.
    if (enabled)
        ids->del(ruleId);
    else
        ids->put(ruleId);
}

// Same source and order as rules(), so position i here is row i there.
std::vector<std::int64_t> StandardOverwriteModel::rowIds() const {
    std::vector<std::int64_t> out;
    for (const auto& r : addedRules()) out.push_back(r.id);
    return out;
}

void StandardOverwriteModel::deleteRows(const std::vector<std::int64_t>& ids) {
    if (id_) container_->notifier<p::ProfileAddedRules>(p::profileAddedRulesProvider(*id_))->delAll(ids);
}

}  // namespace app::views::profiles
