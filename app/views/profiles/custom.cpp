/*
 * Serves the pages that edit a profile's own proxy groups and rules. The list models read the
 * providers for one profile and pass provider changes on as signals. They hand QML an editor that
 * works on a copy, and the stored record changes when saveRecord puts the copy back through a
 * notifier. MemberNamesModel edits the name lists inside such a group copy, with additions and
 * removals staged for a delay first. IconEditModel searches stored icon addresses and loads a
 * preview. Answers that arrive later check a weak alive flag, a QPointer or a request number
 * before they touch the model.
 */
#include "app/views/profiles/custom.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>

#include <algorithm>

#include "app/common/net/http.h"
#include "app/common/ftp.h"
#include "app/common/ids.h"
#include "app/common/strings.h"
#include "app/common/log.h"
#include "app/features/overwrite/rule.h"
#include "app/providers/database.h"
#include "app/providers/state/overwrite.h"
#include "app/state/global_state.h"
#include "app/views/config/view_models.h"
#include "app/views/profiles/icon_preview.h"
#include "app/views/profiles/texts.h"

namespace app::views::profiles {

namespace p = providers;
namespace ov = features::overwrite;
using common::Deferred;
using common::Json;
using models::ProxyGroup;
using models::Rule;

namespace {

// One entry of a picker: value is what the page hands back on a choice, label and subtitle are
// what it shows.
QVariantMap Item(const std::string& value, const std::string& label, const std::string& subtitle = {}) {
    return {{"value", Q(value)}, {"label", Q(label)}, {"subtitle", Q(subtitle)}};
}

// The key tells the member pages which staging section a choice belongs to. Pickers without
// staging leave it empty.
QVariantMap Section(const std::string& title, QVariantList items, const std::string& key = {}) {
    return {{"title", Q(title)}, {"items", items}, {"key", Q(key)}};
}

// A write of the notifiers whose key arithmetic or id may throw: shown, not thrown into QML.
template <class F>
bool Guarded(F&& f) {
    try {
        f();
        // True means that f ran to its end, not that the write was accepted. A caller that needs
        // the latter takes it from the notifier's own result.
        return true;
    } catch (const std::exception& e) {
        common::commonPrint.log(std::string("custom override: ") + e.what(), enums::LogLevel::warning);
        state::dialogs().showNotifier(e.what(), enums::MessageLevel::error);
        return false;
    }
}

// Making an id can throw, so the calls sit inside Guarded or a try block.
std::int64_t FreshId() { return common::snowflake().id(); }

}  // namespace

// Until the names are loaded no rule is called invalid, so a list does not flash with errors while
// it opens. A SUB_RULE is judged by its sub-rule name and its target is ignored; for the other
// actions the target decides.
bool CustomRuleIsInvalid(const Rule& rule, const models::RuleTargetsSelectorState& names) {
    if (!names.loaded) return false;
    if (rule.ruleAction == enums::RuleAction::SUB_RULE) {
        return !rule.subRule || rule.subRule->empty() || !names.subRules.contains(*rule.subRule);
    }
    return !rule.ruleTarget || rule.ruleTarget->empty() || !names.ruleTargets.contains(*rule.ruleTarget);
}

// The parsed config's type comes first, then the lower-case name for a built-in target. A name
// found in neither place gets an empty label.
std::string MemberLabel(const std::string& name, const models::StrMap& proxyTypeMap) {
    if (const auto* type = proxyTypeMap.find(name)) return *type;
    if (enums::RuleTarget::baseTargets().count(name)) return QString::fromStdString(name).toLower().toStdString();
    return {};
}

// ---- The shared base ----

bool CustomModelBase::takeId(const QString& id) {
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok || id_ == n) return false;
    id_ = n;
    subs_.clear();
    return true;
}

// Without a profile the result is a default value, so the list models can ask before setProfileId
// has run.
models::CustomOverwriteDate CustomModelBase::data() const {
    if (!id_) return {};
    return container_->read(p::customOverwriteDateProvider(*id_));
}

// ---- The section ----

CustomOverwriteModel::CustomOverwriteModel(QObject* parent)
    : CustomOverwriteModel(config::viewContainerOrDetached(), parent) {}

CustomOverwriteModel::CustomOverwriteModel(p::Container& container, QObject* parent)
    : QObject(parent), CustomModelBase(container) {}

void CustomOverwriteModel::setProfileId(const QString& id) {
    if (!takeId(id)) return;
    const std::int64_t n = *id_;
    // The parameters are generic, so one handler fits providers with different value types. The
    // values are ignored, as the getters read the container again.
    auto notify = [this](const auto&, const auto&) { emit changed(); };
    subs_.push_back(container_->listen<p::AsyncValue<std::int64_t>>(p::proxyGroupsCountProvider(n), notify));
    subs_.push_back(container_->listen<p::AsyncValue<std::int64_t>>(p::customRulesCountProvider(n), notify));
    subs_.push_back(container_->listen<p::AsyncValue<models::VarnelConfig>>(p::varnelConfigProvider(n), notify));
    // Keeps the two lists loaded for the pages this section opens.
    subs_.push_back(container_->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(n), notify));
    subs_.push_back(container_->listen<p::AsyncValue<models::List<Rule>>>(p::profileCustomRulesProvider(n), notify));
    emit changed();
}

// -1 means not known, either without a profile or while the count is loading. It has to differ
// from 0, which showQuickFill takes as an empty list.
int CustomOverwriteModel::groupCount() const {
    if (!id_) return -1;
    return static_cast<int>(container_->read(p::proxyGroupsCountProvider(*id_)).value.value_or(-1));
}

int CustomOverwriteModel::ruleCount() const {
    if (!id_) return -1;
    return static_cast<int>(container_->read(p::customRulesCountProvider(*id_)).value.value_or(-1));
}

// Offered when one list is known to be empty and the parsed config has something to put there.
// With 0 groups stored and 3 in the config it shows; while a count is still -1 that list does not
// count as empty.
bool CustomOverwriteModel::showQuickFill() const {
    if (!id_) return false;
    const auto config = container_->read(p::varnelConfigProvider(*id_)).value;
    const bool hasGroups = config && !config->proxyGroups.empty();
    const bool hasRules = config && !config->rules.empty();
    return (groupCount() == 0 && hasGroups) || (ruleCount() == 0 && hasRules);
}

// Asks first, then takes the profile's parsed config, waiting for it if the parse is still
// running, and hands it to fill. Each way out completes done once, since whoever waits on lastRun_
// would otherwise wait forever.
void CustomOverwriteModel::quickFill() {
    if (!id_) return;
    Deferred<void> done;
    lastRun_ = done;
    std::weak_ptr<bool> alive = alive_;
    auto asked = state::dialogs().showMessage(Msg().confirmOverwriteTip(), Msg().tip());
    asked.onDone([this, asked, alive, done]() mutable {
        // The order matters: with the flag expired, this must not be used, and the answer is read
        // only once an error is ruled out.
        if (alive.expired() || asked.error() || !asked.get()) return done.complete();
        // The parse that is running is awaited; a finished one is taken as it is.
        const auto now = container_->read(p::varnelConfigProvider(*id_));
        if (!now.isLoading()) {
            if (now.value && !now.hasError()) return fill(*now.value, done);
            state::dialogs().showNotifier(state::userFacingErrorMessage(now.error), enums::MessageLevel::error);
            return done.complete();
        }
        // The listener must be able to end its own subscription, which does not exist until listen
        // returns. Both sides therefore share a holder that is filled afterwards.
        auto waiting = std::make_shared<p::Subscription>();
        *waiting = container_->listen<p::AsyncValue<models::VarnelConfig>>(
            p::varnelConfigProvider(*id_), [this, alive, done, waiting](const auto&, const auto& next) mutable {
                // A change that still reports loading is not the answer, so the subscription
                // stays.
                if (next.isLoading()) return;
                // Moving the subscription to a local takes it out of the holder, which the
                // listener itself keeps alive. It is let go when this call returns, so a later
                // parse does not fill the lists a second time.
                auto keep = std::move(*waiting);
                if (alive.expired()) return done.complete();
                if (next.value && !next.hasError()) return fill(*next.value, done);
                state::dialogs().showNotifier(state::userFacingErrorMessage(next.error), enums::MessageLevel::error);
                done.complete();
            });
    });
}

// Both lists are built in full before the single database call, so an exception while ids are made
// leaves the stored data as it was. The profile id must be set by then.
void CustomOverwriteModel::fill(const models::VarnelConfig& config, Deferred<void> done) {
    // Copies get ids of their own, so that they never share a row with the parse they came from.
    std::vector<ProxyGroup> groups;
    std::vector<Rule> rules;
    try {
        // A group also carries its profile's id, which is set here along with the new one. A rule
        // gets just a new id.
        for (const auto& g : config.proxyGroups) groups.push_back(g.copyWith({.profileId = *id_, .id = FreshId()}));
        for (const auto& r : config.rules) {
            Rule copy = r;
            copy.id = FreshId();
            rules.push_back(std::move(copy));
        }
    } catch (const std::exception& e) {
        state::dialogs().showNotifier(e.what(), enums::MessageLevel::error);
        return done.complete();
    }
    // Both callbacks capture done and not the model, so they need no alive check and may run after
    // the page has closed.
    p::appDatabase()
        .setProfileCustomData(*id_, models::List<ProxyGroup>(std::move(groups)), models::List<Rule>(std::move(rules)))
        .then([done]() mutable { done.complete(); },
              [done](std::exception_ptr e) mutable {
                  common::commonPrint.log("quick fill: " + common::compactError(e), enums::LogLevel::warning);
                  state::dialogs().showNotifier(state::userFacingErrorMessage(e), enums::MessageLevel::error);
                  done.complete();
              });
}

// ---- One group ----

ProxyGroupEditor::ProxyGroupEditor(p::Container& container, std::int64_t profileId, std::optional<ProxyGroup> group,
                                   QObject* parent)
    : NestedSheetModel(parent), CustomModelBase(container) {
    // Set directly, as an editor stays with one profile for its whole life.
    id_ = profileId;
    if (group) {
        origin_ = *group;
    } else {
        // -1 marks a group that is not stored yet. saveRecord swaps it for a real id.
        origin_.id = -1;
        origin_.type = enums::GroupType::Selector;
    }
    // The edits go to group_, while origin_ stays as opened. changedSinceOpen compares the two,
    // and remove takes the stored name from origin_.
    group_ = origin_;
    // The record itself does not change here, but proxiesValid and useValid depend on these
    // providers, so the page has to ask again.
    auto notify = [this](const auto&, const auto&) { emit recordChanged(); };
    subs_.push_back(container_->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(profileId), notify));
    subs_.push_back(container_->listen<p::AsyncValue<models::VarnelConfig>>(p::varnelConfigProvider(profileId), notify));
}

QVariantMap ProxyGroupEditor::group() const {
    // Unset fields are left out, so that QML reads them as undefined.
    Json json = group_.toJson();
    // erase returns the element after the erased one, so the iterator moves on by itself only when
    // nothing was removed.
    for (auto it = json.begin(); it != json.end();) it = it->is_null() ? json.erase(it) : std::next(it);
    return QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object().toVariantMap();
}

QString ProxyGroupEditor::typeName() const { return Q(std::string(enums::NameOf(group_.type))); }

QStringList ProxyGroupEditor::typeNames() const {
    QStringList out;
    for (const auto t : enums::ValuesOf<enums::GroupType>()) out.push_back(Q(std::string(enums::NameOf(t))));
    return out;
}

// Counts as valid until the names are loaded. A group without a proxies list is judged as one with
// an empty list.
bool ProxyGroupEditor::proxiesValid() const {
    const auto d = data();
    return !d.loaded || p::ProxiesIsValid(d, group_.proxies.value_or(models::StrList()));
}

bool ProxyGroupEditor::useValid() const {
    const auto d = data();
    return !d.loaded || p::UseIsValid(d, group_.use.value_or(models::StrList()));
}

// An equal value sends no signal, so a control that writes back what it has just read does not
// start another round of updates.
void ProxyGroupEditor::setEdited(ProxyGroup group) {
    if (group == group_) return;
    group_ = std::move(group);
    emit recordChanged();
}

// The edit goes through the group's JSON form, so key is a JSON key and fromJson does the
// checking. If that throws, the error is logged and the group stays as it was.
void ProxyGroupEditor::setField(const QString& key, const QVariant& value) {
    const std::string k = key.toStdString();
    Json json = group_.toJson();
    // Numbers come from text fields. "300" is stored as the number 300; empty or non-numeric text
    // removes the key, which unsets the field.
    if (k == "interval" || k == "max-failed-times") {
        const QString text = value.toString();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        if (text.isEmpty() || !ok)
            json.erase(k);
        else
            json[k] = n;
    } else if (k == "type") {
        // QML sends the name of the type, while the JSON holds its value, so one is turned into
        // the other. An unknown name changes nothing.
        const auto t = enums::FromName<enums::GroupType>(value.toString().toStdString());
        if (!t) return;
        json[k] = std::string(t->value());
    } else if (k == "proxies" || k == "use") {
        Json list = Json::array();
        for (const auto& s : value.toStringList()) list.push_back(s.toStdString());
        json[k] = list;
    } else if (value.typeId() == QMetaType::Bool) {
        json[k] = value.toBool();
    } else {
        json[k] = value.toString().toStdString();
    }
    try {
        setEdited(ProxyGroup::fromJson(json));
    } catch (const std::exception& e) {
        common::commonPrint.log(std::string("proxy group field ") + k + ": " + e.what(), enums::LogLevel::warning);
    }
}

// A key that is absent or not a boolean counts as off, so the first toggle of an unset field turns
// it on.
void ProxyGroupEditor::toggle(const QString& key) {
    const Json json = group_.toJson();
    const std::string k = key.toStdString();
    // contains goes first: operator[] on a const Json requires the key to exist.
    const bool on = json.contains(k) && json[k].is_boolean() && json[k].get<bool>();
    setField(key, !on);
}

bool ProxyGroupEditor::changedSinceOpen() const { return !(group_ == origin_); }

// Resolves to true only when the notifier has taken the group. An empty name, a name in use and a
// failed write each give false, with a message to the user.
Deferred<bool> ProxyGroupEditor::saveRecord() {
    if (group_.name.empty()) {
        state::dialogs().showMessage(Msg().proxyGroupNameEmpty(), Msg().tip());
        return Deferred<bool>::ready(false);
    }
    auto groups = container_->notifier<p::ProxyGroups>(p::proxyGroupsProvider(*id_));
    const auto list = container_->read(p::proxyGroupsProvider(*id_)).value.value_or(models::List<ProxyGroup>());
    // A rename onto another group's name is refused as a new group's would be.
    const bool taken = std::any_of(list.begin(), list.end(),
                                   [&](const ProxyGroup& g) { return g.id != group_.id && g.name == group_.name; });
    // The fresh id goes into this copy, so after a failed save group_ still has -1 and the next
    // try counts as new again.
    ProxyGroup stored = group_;
    bool put = false;
    if (!taken && Guarded([&] {
            if (stored.id == -1) stored.id = FreshId();
            put = groups->put(stored);
        }) &&
        put) {
        return Deferred<bool>::ready(true);
    }
    // If making the id threw, stored.id is still -1 and Guarded has already shown the error, so
    // the message about a duplicate is not added to it.
    if (taken || (!put && stored.id != -1)) state::dialogs().showMessage(Msg().proxyGroupNameDuplicate(), Msg().tip());
    return Deferred<bool>::ready(false);
}

void ProxyGroupEditor::remove() {
    // The notifier deletes by name, so this must be the name the group was opened with. One typed
    // since then is not stored yet.
    const std::string storedName = origin_.name;
    std::weak_ptr<bool> alive = this->alive();
    auto asked = state::dialogs().showMessage(Msg().confirmDeleteProxyGroup(), Msg().tip());
    // The editor may be gone before the question is answered, hence the alive check ahead of any
    // member.
    asked.onDone([this, asked, alive, storedName] {
        if (alive.expired() || asked.error() || !asked.get()) return;
        container_->notifier<p::ProxyGroups>(p::proxyGroupsProvider(*id_))->del(storedName);
        emit closeRequested();
    });
}

// ---- The groups list ----

ProxyGroupsListModel::ProxyGroupsListModel(QObject* parent)
    : ProxyGroupsListModel(config::viewContainerOrDetached(), parent) {}

ProxyGroupsListModel::ProxyGroupsListModel(p::Container& container, QObject* parent)
    : QObject(parent), CustomModelBase(container) {}

void ProxyGroupsListModel::setProfileId(const QString& id) {
    if (!takeId(id)) return;
    auto notify = [this](const auto&, const auto&) { emit changed(); };
    subs_.push_back(container_->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(*id_), notify));
    // Validity comes from a provider of its own, which can change while the groups stay the same,
    // so it is listened to separately.
    subs_.push_back(container_->listen<models::Set<std::int64_t>>(p::invalidProxyGroupIdsProvider(*id_), notify));
    emit changed();
}

QVariantList ProxyGroupsListModel::groups() const {
    QVariantList out;
    if (!id_) return out;
    // Read once ahead of the loop, so all rows are marked from the same set.
    const auto invalid = container_->read(p::invalidProxyGroupIdsProvider(*id_));
    for (const auto& g : data().proxyGroups) {
        out.push_back(QVariantMap{{"id", QString::number(g.id)},
                                  {"name", Q(g.name)},
                                  {"type", Q(std::string(enums::NameOf(g.type)))},
                                  {"icon", Q(g.icon.value_or(""))},
                                  {"invalid", invalid.contains(g.id)}});
    }
    return out;
}

void ProxyGroupsListModel::move(int from, int to) {
    const auto size = static_cast<int>(data().proxyGroups.size());
    // Positions outside the list are dropped without a message. Without a profile the list is
    // empty, so each index fails the test as well.
    if (!id_ || from == to || from < 0 || to < 0 || from >= size || to >= size) return;
    Guarded([&] {
        container_->notifier<p::ProxyGroups>(p::proxyGroupsProvider(*id_))
            ->order(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    });
}

// An id that matches no group, such as an empty one, opens an editor for a new group.
QObject* ProxyGroupsListModel::editor(const QString& id) {
    if (!id_) return nullptr;
    std::optional<ProxyGroup> group;
    for (const auto& g : data().proxyGroups)
        if (QString::number(g.id) == id) group = g;
    auto* e = new ProxyGroupEditor(*container_, *id_, group);
    // The editor has no parent, so the QML engine is told to delete it once no script refers to it
    // any more.
    QQmlEngine::setObjectOwnership(e, QQmlEngine::JavaScriptOwnership);
    return e;
}

// ---- One rule ----

CustomRuleEditor::CustomRuleEditor(p::Container& container, std::int64_t profileId, std::optional<Rule> rule,
                                   QObject* parent)
    : NestedSheetModel(parent), CustomModelBase(container), origin_(rule ? *rule : Rule::init()), rule_(origin_) {
    // The initialiser copies origin_ into rule_, so origin_ has to be declared first in the class.
    // Without a rule given, both start from Rule::init().
    id_ = profileId;
    auto notify = [this](const auto&, const auto&) { emit recordChanged(); };
    subs_.push_back(container_->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(profileId), notify));
    subs_.push_back(container_->listen<p::AsyncValue<models::VarnelConfig>>(p::varnelConfigProvider(profileId), notify));
}

QString CustomRuleEditor::action() const { return Q(std::string(enums::NameOf(rule_.ruleAction))); }
QString CustomRuleEditor::content() const { return Q(rule_.content.value_or("")); }
QString CustomRuleEditor::target() const { return Q(rule_.ruleTarget.value_or("")); }
QString CustomRuleEditor::subRule() const { return Q(rule_.subRule.value_or("")); }
QString CustomRuleEditor::ruleSet() const { return Q(rule_.ruleProvider.value_or("")); }

bool CustomRuleEditor::targetValid() const {
    const auto d = data();
    return !d.loaded || p::TargetIsValid(d, rule_.ruleTarget);
}

QVariantList CustomRuleEditor::typeSections() const {
    QVariantList items;
    for (const auto a : enums::ValuesOf<enums::RuleAction>()) {
        const std::string name(enums::NameOf(a));
        items.push_back(Item(name, name, a.getDesc()));
    }
    return {Section("", items)};
}

// Three sections: the built-in targets, the profile's groups with their type, and the single
// proxies. A proxy whose type is not known gets an empty subtitle.
QVariantList CustomRuleEditor::targetSections() const {
    const auto d = data();
    QVariantList base, groups, proxies;
    for (const auto& n : enums::RuleTarget::baseTargetNames()) base.push_back(Item(n, n));
    for (const auto& g : d.proxyGroups) groups.push_back(Item(g.name, g.name, std::string(enums::NameOf(g.type))));
    for (const auto& n : d.proxyNames) {
        const auto* type = d.proxyTypes.find(n);
        proxies.push_back(Item(n, n, type ? *type : std::string()));
    }
    return {Section(Msg().basicStrategy(), base), Section(Msg().ruleTarget(), groups), Section(Msg().proxies(), proxies)};
}

// While no parsed config is there, the result is still one section, with no items in it.
QVariantList CustomRuleEditor::subRuleSections() const {
    QVariantList items;
    const auto config = container_->read(p::varnelConfigProvider(*id_)).value;
    if (config)
        for (const auto& n : config->subRules) items.push_back(Item(n, n));
    return {Section("", items)};
}

QVariantList CustomRuleEditor::ruleSetSections() const {
    QVariantList items;
    const auto config = container_->read(p::varnelConfigProvider(*id_)).value;
    if (config)
        for (const auto& n : config->ruleProviders) items.push_back(Item(n, n));
    return {Section("", items)};
}

void CustomRuleEditor::update(Rule next) {
    if (next == rule_) return;
    rule_ = std::move(next);
    emit recordChanged();
}

// Works on a copy and hands it to update, which signals only a real difference. Cleared text is
// stored as an empty string rather than as unset; saveRecord treats both as missing. Unknown keys
// and unknown action names change nothing.
void CustomRuleEditor::setField(const QString& key, const QVariant& value) {
    Rule next = rule_;
    const std::string text = value.toString().toStdString();
    if (key == QLatin1String("action")) {
        const auto a = enums::FromName<enums::RuleAction>(text);
        if (!a) return;
        next.ruleAction = *a;
    } else if (key == QLatin1String("content")) {
        next.content = text;
    } else if (key == QLatin1String("target")) {
        next.ruleTarget = text;
    } else if (key == QLatin1String("subRule")) {
        next.subRule = text;
    } else if (key == QLatin1String("ruleSet")) {
        next.ruleProvider = text;
    } else if (key == QLatin1String("noResolve")) {
        next.noResolve = value.toBool();
    } else if (key == QLatin1String("src")) {
        next.src = value.toBool();
    } else {
        return;
    }
    update(std::move(next));
}

bool CustomRuleEditor::changedSinceOpen() const { return !(rule_ == origin_); }

// Refuses at the first missing part, with a message for it. MATCH needs a target alone, RULE_SET a
// provider and a target, SUB_RULE content and a sub-rule, and the other actions content and a
// target.
Deferred<bool> CustomRuleEditor::saveRecord() {
    using enums::RuleAction;
    auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
    auto refuse = [](const std::string& text) {
        state::dialogs().showMessage(text, Msg().tip());
        return Deferred<bool>::ready(false);
    };
    // Blanks count as a value: nothing is trimmed.
    if (rule_.ruleAction != RuleAction::MATCH) {
        if (rule_.ruleAction == RuleAction::RULE_SET && missing(rule_.ruleProvider))
            return refuse(Msg().proxyProvidersNotEmpty());
        if (rule_.ruleAction != RuleAction::RULE_SET && missing(rule_.content)) return refuse(Msg().contentNotEmpty());
    }
    if (rule_.ruleAction == RuleAction::SUB_RULE && missing(rule_.subRule)) return refuse(Msg().subRuleNotEmpty());
    // A SUB_RULE passes without a target, because its sub-rule takes that place, as in
    // CustomRuleIsInvalid.
    if (rule_.ruleAction != RuleAction::SUB_RULE && missing(rule_.ruleTarget))
        return refuse(Msg().splitStrategyNotEmpty());
    Rule stored = rule_;
    const bool ok = Guarded([&] {
        // The id -1 marks a rule that is not stored yet. The new id goes into the copy, so rule_
        // keeps -1 if the write fails.
        if (stored.id == -1) stored.id = FreshId();
        container_->notifier<p::ProfileCustomRules>(p::profileCustomRulesProvider(*id_))->put(stored);
    });
    return Deferred<bool>::ready(ok);
}

void CustomRuleEditor::remove() {
    std::weak_ptr<bool> alive = this->alive();
    auto asked = state::dialogs().showMessage(Msg().deleteTip(Msg().rule()), Msg().tip());
    asked.onDone([this, asked, alive] {
        if (alive.expired() || asked.error() || !asked.get()) return;
        // Rules are deleted by id, so edits not yet saved do not matter here, unlike for a group,
        // which goes by name.
        container_->notifier<p::ProfileCustomRules>(p::profileCustomRulesProvider(*id_))->delAll({rule_.id});
        emit closeRequested();
    });
}

// ---- The rules list ----

CustomRulesModel::CustomRulesModel(QObject* parent) : CustomRulesModel(config::viewContainerOrDetached(), parent) {}

CustomRulesModel::CustomRulesModel(p::Container& container, QObject* parent)
    : ListScreenModel(parent), CustomModelBase(container) {}

void CustomRulesModel::setProfileId(const QString& id) {
    if (!takeId(id)) return;
    auto notify = [this](const auto&, const auto&) { emit listChanged(); };
    subs_.push_back(container_->listen<p::AsyncValue<models::List<Rule>>>(p::profileCustomRulesProvider(*id_), notify));
    // The row marks depend on the known targets and sub-rules, so the list is also drawn again
    // when those change.
    subs_.push_back(container_->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(*id_), notify));
    emit changed();
    emit listChanged();
}

// Empty without a profile and while the rules are loading, so the callers need no case of their
// own for either.
models::List<Rule> CustomRulesModel::list() const {
    if (!id_) return {};
    return container_->read(p::profileCustomRulesProvider(*id_)).value.value_or(models::List<Rule>());
}

QVariantList CustomRulesModel::rules() const {
    const auto d = data();
    const models::RuleTargetsSelectorState names{.loaded = d.loaded, .ruleTargets = d.ruleTargets, .subRules = d.subRules};
    // The names are captured by value, so the test does not depend on the local they came from,
    // and all rows are judged by the same names.
    const ov::RuleInvalidTest test = [names](const Rule& r) { return CustomRuleIsInvalid(r, names); };
    QVariantList out;
    for (const auto& r : list()) out.push_back(ov::RuleRowOf(r, false, test));
    return out;
}

void CustomRulesModel::move(int from, int to) {
    const auto size = static_cast<int>(list().size());
    // The same limits as for groups: equal or out-of-range positions do nothing.
    if (!id_ || from == to || from < 0 || to < 0 || from >= size || to >= size) return;
    Guarded([&] {
        container_->notifier<p::ProfileCustomRules>(p::profileCustomRulesProvider(*id_))
            ->order(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    });
}

// As with groups, an id without a match opens an editor for a new rule, and the QML engine owns
// the result.
QObject* CustomRulesModel::editor(const QString& id) {
    if (!id_) return nullptr;
    std::optional<Rule> rule;
    for (const auto& r : list())
        if (QString::number(r.id) == id) rule = r;
    auto* e = new CustomRuleEditor(*container_, *id_, rule);
    QQmlEngine::setObjectOwnership(e, QQmlEngine::JavaScriptOwnership);
    return e;
}

std::vector<std::int64_t> CustomRulesModel::rowIds() const {
    std::vector<std::int64_t> out;
    for (const auto& r : list()) out.push_back(r.id);
    return out;
}

void CustomRulesModel::deleteRows(const std::vector<std::int64_t>& ids) {
    if (id_) container_->notifier<p::ProfileCustomRules>(p::profileCustomRulesProvider(*id_))->delAll(ids);
}

// ---- Member names ----

MemberNamesModel::MemberNamesModel(QObject* parent) : QObject(parent) {}

MemberNamesModel::~MemberNamesModel() = default;

// An object of another type, or null, leaves the model without an editor, and its lists are then
// empty. The former editor's connection is cut first, so its edits no longer signal here.
void MemberNamesModel::setEditor(QObject* editor) {
    auto* e = qobject_cast<ProxyGroupEditor*>(editor);
    if (e == editor_) return;
    disconnect(editorChanged_);
    editor_ = e;
    if (e) editorChanged_ = connect(e, &ProxyGroupEditor::recordChanged, this, &MemberNamesModel::changed);
    makeFlows();
    emit changed();
}

// The kind chooses which list of the group is edited, proxies or use, so the staging flows are
// made anew with it.
void MemberNamesModel::setKind(const QString& kind) {
    if (kind == kind_) return;
    kind_ = kind;
    makeFlows();
    emit changed();
}

// Builds the two staging flows: remove and add put names in, and the listeners here write them to
// the group when the flow hands them over. They run on the editor's clock, so without an editor
// there are none and the callers test for null.
void MemberNamesModel::makeFlows() {
    if (removing_) removing_->leave();
    if (adding_) adding_->leave();
    removing_.reset();
    adding_.reset();
    if (!editor_) return;
    common::Clock& clock = editor_->container().clock();
    removing_ = std::make_unique<ov::StageFlow>(clock, ov::StageFlow::kRemoveDelay);
    adding_ = std::make_unique<ov::StageFlow>(clock, ov::StageFlow::kAddDelay);
    // The listeners are kept by the flows and hold this pointer, which turns null when the model
    // is destroyed.
    QPointer<MemberNamesModel> self(this);
    removing_->listen("", [self](const std::vector<std::string>& staged) {
        if (!self) return;
        std::vector<std::string> kept;
        // Filters the list as it is at this moment, not as it was when the name was staged, so
        // edits made in between survive. With a, b, c and b staged, a, c is written.
        for (const auto& n : self->names())
            if (std::find(staged.begin(), staged.end(), n) == staged.end()) kept.push_back(n);
        self->write(models::StrList(std::move(kept)));
    });
    // These must match the section keys that offer gives out, the empty one being for providers. A
    // section without a listener would have nobody to write its names.
    for (const char* section : {"targets", "groups", "proxies", ""}) {
        adding_->listen(section, [self](const std::vector<std::string>& staged) {
            if (!self) return;
            std::vector<std::string> next = self->names().items();
            // New names go to the end in the order they were staged, and one that is already in
            // the list is not added twice.
            for (const auto& n : staged)
                if (std::find(next.begin(), next.end(), n) == next.end()) next.push_back(n);
            self->write(models::StrList(std::move(next)));
        });
    }
}

// The current names come from the editor's copy, so they include edits that are not saved. An
// unset list reads as empty.
models::StrList MemberNamesModel::names() const {
    if (!editor_) return {};
    const auto& g = editor_->edited();
    return (proxies() ? g.proxies : g.use).value_or(models::StrList());
}

void MemberNamesModel::write(models::StrList names) {
    if (!editor_) return;
    ProxyGroup g = editor_->edited();
    if (proxies())
        g.proxies = std::move(names);
    else
        g.use = std::move(names);
    editor_->setEdited(std::move(g));
    // setEdited stays silent when the list is equal, so changed is sent here as well. The staged
    // marks in rows and offer may differ even then.
    emit changed();
}

// A name staged for removal stays in the rows with dismissed set until the flow writes the list,
// so the page can animate it out.
QVariantList MemberNamesModel::rows() const {
    QVariantList out;
    if (!editor_) return out;
    const auto d = editor_->container().read(p::customOverwriteDateProvider(editor_->id()));
    const auto config = editor_->container().read(p::varnelConfigProvider(editor_->id())).value;
    const models::StrMap types = config ? config->proxyTypeMap : models::StrMap();
    const auto& staged = removing_ ? removing_->staged() : std::vector<std::string>();
    for (const auto& n : names()) {
        // Proxy names are checked against the rule targets and provider names against the
        // providers. Before the data is loaded every name counts as valid.
        const bool valid = !d.loaded || (proxies() ? d.ruleTargets.contains(n) : d.proxyProviders.contains(n));
        out.push_back(QVariantMap{
            {"name", Q(n)},
            {"label", proxies() ? Q(MemberLabel(n, types)) : QString()},
            {"valid", valid},
            {"tip", valid ? QString() : Q(proxies() ? Msg().invalidProxy(n) : Msg().invalidProxyProvider(n))},
            {"dismissed", std::find(staged.begin(), staged.end(), n) != staged.end()}});
    }
    return out;
}

bool MemberNamesModel::includeAll() const {
    if (!editor_) return false;
    const auto& g = editor_->edited();
    return (proxies() ? g.includeAllProxies : g.includeAllProviders).value_or(false);
}

// What can still be added. A name already in the list is left out, while a staged one stays and is
// marked, so it does not vanish under the pointer. Sections left with no items are not returned.
QVariantList MemberNamesModel::offer() const {
    QVariantList out;
    if (!editor_) return out;
    const auto& g = editor_->edited();
    const auto current = names();
    // A group must not contain itself, so its own name is left out. This applies to proxies alone,
    // as a provider may share the group's name.
    auto offered = [&](const std::string& n) {
        return std::find(current.begin(), current.end(), n) == current.end() && (!proxies() || n != g.name);
    };
    auto stagedIn = [&](const std::string& section) {
        return adding_ ? adding_->staged(section) : std::vector<std::string>();
    };
    auto item = [&](const std::string& n, const std::string& label, const std::string& section) {
        const auto s = stagedIn(section);
        QVariantMap m = Item(n, n, label);
        m["staged"] = std::find(s.begin(), s.end(), n) != s.end();
        return m;
    };
    if (proxies()) {
        const auto d = editor_->container().read(p::customOverwriteDateProvider(editor_->id()));
        QVariantList targets, groups, proxyItems;
        for (const auto& n : enums::RuleTarget::baseTargetNames())
            if (offered(n)) targets.push_back(item(n, QString::fromStdString(n).toLower().toStdString(), "targets"));
        for (const auto& cg : d.proxyGroups)
            if (offered(cg.name)) groups.push_back(item(cg.name, std::string(enums::NameOf(cg.type)), "groups"));
        for (const auto& n : d.proxyNames) {
            const auto* type = d.proxyTypes.find(n);
            if (offered(n)) proxyItems.push_back(item(n, type ? *type : std::string(), "proxies"));
        }
        if (!targets.isEmpty()) out.push_back(Section(Msg().basicStrategy(), targets, "targets"));
        if (!groups.isEmpty()) out.push_back(Section(Msg().proxyGroup(), groups, "groups"));
        if (!proxyItems.isEmpty()) out.push_back(Section(Msg().proxies(), proxyItems, "proxies"));
    } else {
        const auto config = editor_->container().read(p::varnelConfigProvider(editor_->id())).value;
        QVariantList items;
        // Providers have one section with an empty key, which is the fourth one that makeFlows
        // listens to.
        if (config)
            for (const auto& n : config->proxyProviders)
                if (offered(n)) items.push_back(item(n, "", ""));
        if (!items.isEmpty()) out.push_back(Section(Msg().proxyProviders(), items, ""));
    }
    return out;
}

// Nothing is written yet: the name is staged, and the signal makes rows mark it as dismissed.
void MemberNamesModel::remove(const QString& name) {
    if (!removing_) return;
    removing_->stage(name.toStdString());
    emit changed();
}

void MemberNamesModel::dismissEnded() {
    if (removing_) removing_->rearm();
}

void MemberNamesModel::add(const QString& name, const QString& section) {
    if (!adding_) return;
    // The name waits under its section, so offer can mark it there until the flow appends it.
    adding_->stage(name.toStdString(), section.toStdString());
    emit changed();
}

// Unlike add and remove, this writes at once.
void MemberNamesModel::move(int from, int to) {
    std::vector<std::string> list = names().items();
    const auto size = static_cast<int>(list.size());
    if (from == to || from < 0 || to < 0 || from >= size || to >= size) return;
    std::string moved = list[static_cast<std::size_t>(from)];
    // After the erase, to is the final position in the result: moving 0 to 2 in a, b, c, d gives
    // b, c, a, d. The name was copied out before, as the erase destroys its slot.
    list.erase(list.begin() + from);
    list.insert(list.begin() + to, std::move(moved));
    write(models::StrList(std::move(list)));
}

// Unset counts as off, so the first toggle turns it on. The signal comes through the editor's
// recordChanged, which is connected to changed.
void MemberNamesModel::toggleIncludeAll() {
    if (!editor_) return;
    ProxyGroup g = editor_->edited();
    if (proxies())
        g.includeAllProxies = !g.includeAllProxies.value_or(false);
    else
        g.includeAllProviders = !g.includeAllProviders.value_or(false);
    editor_->setEdited(std::move(g));
}

void MemberNamesModel::leave() {
    if (removing_) removing_->leave();
    if (adding_) adding_->leave();
}

// ---- The icon page ----

IconEditModel::IconEditModel(QObject* parent) : IconEditModel(config::viewContainerOrDetached(), parent) {}

IconEditModel::IconEditModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {}

// abort emits finished at once, and its handler still runs on this object. In the destructor's
// body the members it uses are still alive.
IconEditModel::~IconEditModel() {
    if (timer_) container_->clock().cancel(*timer_);
    if (reply_) reply_->abort();
}

void IconEditModel::setText(const QString& text) {
    // Longer text is cut before the comparison, so typing past 2048 characters changes nothing and
    // starts no new search.
    const QString limited = text.left(2048);
    if (limited == text_) return;
    text_ = limited;
    emit textChanged();
    // Each change restarts the delay, so a run of keystrokes leads to one refresh after the last
    // of them.
    if (timer_) container_->clock().cancel(*timer_);
    QPointer<IconEditModel> self(this);
    timer_ = container_->clock().schedule(kSearchDelay, [self] {
        if (!self) return;
        // The timer has fired, so its handle is cleared and neither setText nor the destructor
        // cancels it afterwards.
        self->timer_.reset();
        self->refresh();
    });
}

bool IconEditModel::webAddress() const { return common::isUrl(text_.toStdString()); }

// The first text is looked up at once, without the typing delay.
void IconEditModel::start(const QString& initial) {
    text_ = initial.left(2048);
    emit textChanged();
    refresh();
}

void IconEditModel::refresh() {
    refreshPreview();
    // The old matches go right away, so they do not stand under the new text while the query runs.
    // If the query fails, the list stays empty.
    records_.clear();
    emit recordsChanged();
    // Only the newest query's answer is shown.
    const std::uint64_t asked = ++query_;
    std::weak_ptr<bool> alive = alive_;
    p::appDatabase().iconRecordsDao().query(text_.toStdString()).then(
        [this, alive, asked](const models::List<database::IconRecord>& rows) {
            // With query 4 still running when 5 starts, the answer to 4 finds 5 in query_ and is
            // dropped. The alive flag is tested first, as reading query_ needs the model.
            if (alive.expired() || asked != query_) return;
            QStringList urls;
            for (const auto& r : rows) urls.push_back(Q(r.url));
            records_ = urls;
            emit recordsChanged();
        },
        [](std::exception_ptr) {});
}

// Ends the former load, clears its picture and starts a new load if the text is a web address.
// Other text leaves the preview empty.
void IconEditModel::refreshPreview() {
    // Only the newest address feeds the preview.
    if (reply_) {
        QNetworkReply* old = reply_;
        // Cleared before abort, which emits finished at once: the handler then sees a reply that
        // is no longer the current one, and deletes it without touching the preview.
        reply_ = nullptr;
        old->abort();
    }
    if (!previewFile_.isEmpty()) {
        previewFile_.clear();
        // Destroying the temporary file object removes the file from disk, so the address pointing
        // to it is cleared first.
        file_.reset();
    }
    // An FTP load has no reply to abort, so its late answer is told apart by this number.
    const std::uint64_t asked = ++preview_;
    ftpLoading_ = false;
    emit previewChanged();
    const QUrl url(text_);
    if (!webAddress()) return;
    if (url.scheme() == QLatin1String("ftp")) {
        ftpLoading_ = true;
        std::weak_ptr<bool> alive = alive_;
        // FTP does not go through the network manager, so the size limit and the idle time are
        // passed here.
        auto got = common::ftpGet(text_.toStdString(),
                                  {.maxBytes = std::size_t(kPreviewBytes), .idleMs = kPreviewTimeoutMs});
        got.onDone([this, alive, asked, got] {
            if (alive.expired() || asked != preview_) return;
            ftpLoading_ = false;
            if (!got.error()) takePreview(QByteArray::fromStdString(got.get()));
            emit previewChanged();
        });
        emit previewChanged();
        return;
    }
    // The app's proxy and certificate rules apply to the preview as to every app request.
    if (!nam_) {
        nam_ = common::net::DorvaneHttpOverrides::createNetworkAccessManager();
        nam_->setParent(this);
    }
    QNetworkRequest request(url);
    // This limits the time without any bytes, not the whole download, so a slow but steady
    // transfer is left to go on.
    request.setTransferTimeout(kPreviewTimeoutMs);
    // Redirects are followed unless they lead from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = nam_->get(request);
    common::net::DorvaneHttpOverrides::watch(reply);
    reply_ = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
        // total is -1 when the server gives no length, so the bytes received are watched too. With
        // a length given, a body that is too large is stopped early.
        if (received > kPreviewBytes || total > kPreviewBytes) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // The reply is inside its own signal here, so it must not be deleted directly. This comes
        // before the check, so that replaced replies are freed as well.
        reply->deleteLater();
        if (reply != reply_) return;
        reply_ = nullptr;
        // One byte more than the limit is read, so a body that is too large arrives as too large
        // for takePreview instead of being cut to a size that passes.
        if (reply->error() == QNetworkReply::NoError) takePreview(reply->read(kPreviewBytes + 1));
        emit previewChanged();
    });
    emit previewChanged();
}

// Puts the bytes in a temporary file, since the preview is given out as a file address. Bytes that
// IconPreviewable refuses, or a file that can't be written in full, leave the preview empty.
void IconEditModel::takePreview(const QByteArray& bytes) {
    if (!IconPreviewable(bytes, previewSvg(), kPreviewBytes, kPreviewPixels)) return;
    // The file gets an svg ending for vector images, so a loader that goes by the name can tell.
    // Until it is complete it belongs to this local pointer and goes away on a failed write.
    auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/zv-icon-XXXXXX") +
                                                 (previewSvg() ? QStringLiteral(".svg") : QString()));
    if (!file->open() || file->write(bytes) != bytes.size()) return;
    // The file stays open, so buffered bytes must be written out before others read it by name.
    file->flush();
    // The file lives as long as file_ holds it, which is until the next refreshPreview or the end
    // of the model.
    file_ = std::move(file);
    previewFile_ = QUrl::fromLocalFile(file_->fileName()).toString();
}

}  // namespace app::views::profiles
