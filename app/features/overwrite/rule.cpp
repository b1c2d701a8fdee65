/*
 * Turns a Rule into the map QML draws as a list row, and keeps the state of the add-or-edit dialog
 * until it yields a complete Rule. For a row, one verdict from CheckInvalid feeds the tone, the
 * invalid mark and the tip, and the same acceptsMatchTarget goes to the target text, so colour and
 * text agree. In RuleForm the setters store a value and emit `changed` only when it differs.
 * `submit` validates and fills `result_`, so a caller reads `result` only after `submit` has
 * returned true.
 */
#include "app/features/overwrite/rule.h"

#include <QQmlEngine>

#include <algorithm>

#include "app/common/ids.h"
#include "app_localizations.h"

namespace app::features::overwrite {

namespace {

// Ignores case but not blanks: "direct" equals "DIRECT", " DIRECT" does not.
bool SameText(const std::string& a, const char* b) {
    return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// These words become the row's `tone` in QML, so renaming one also changes what QML has to compare
// with.
const char* ToneName(TargetTone tone) {
    switch (tone) {
        case TargetTone::direct: return "direct";
        case TargetTone::reject: return "reject";
        case TargetTone::match: return "match";
        case TargetTone::valid: return "valid";
        case TargetTone::invalid: return "invalid";
    }
    return "invalid";
}

RuleCheck CheckInvalid(const Rule& rule, bool acceptsMatchTarget, const RuleInvalidTest& isRuleInvalid) {
    // A sub-rule skips the target words: a leftover target of "DIRECT" must not make it pass as
    // direct.
    if (rule.ruleAction != enums::RuleAction::SUB_RULE) {
        // An absent target becomes empty text, matches none of the words and falls through to the
        // list's test.
        const std::string target = rule.ruleTarget.value_or("");
        if (SameText(target, "DIRECT")) return {TargetTone::direct, false};
        if (SameText(target, "REJECT")) return {TargetTone::reject, false};
        if (acceptsMatchTarget && SameText(target, "MATCH")) return {TargetTone::match, false};
    }
    // Calling an empty std::function throws, so its presence is checked first.
    const bool invalid = isRuleInvalid ? isRuleInvalid(rule) : true;
    return {invalid ? TargetTone::invalid : TargetTone::valid, invalid};
}

std::string RulePayload(const Rule& rule) {
    if (rule.ruleAction == enums::RuleAction::RULE_SET) return rule.ruleProvider.value_or("");
    if (rule.ruleAction == enums::RuleAction::MATCH) return {};
    return rule.content.value_or("");
}

std::optional<std::string> RuleShownTarget(const Rule& rule, bool acceptsMatchTarget,
                                           const std::string& matchLabel) {
    if (rule.ruleAction == enums::RuleAction::SUB_RULE) return rule.subRule;
    // Must come before the dereference below.
    if (!rule.ruleTarget) return std::nullopt;
    if (acceptsMatchTarget && SameText(*rule.ruleTarget, "MATCH")) return matchLabel;
    return rule.ruleTarget;
}

// Does not judge the rule itself; RuleRowOf calls it only for a rule already found invalid.
std::string InvalidRuleTip(const Rule& rule) {
    const auto& l = l10n::currentAppLocalizations();
    if (rule.ruleAction == enums::RuleAction::SUB_RULE) return l.invalidSubRule(rule.subRule.value_or(""));
    return l.invalidPolicy(rule.ruleTarget.value_or(""));
}

QVariantMap RuleRowOf(const Rule& rule, bool acceptsMatchTarget, const RuleInvalidTest& isRuleInvalid) {
    const RuleCheck check = CheckInvalid(rule, acceptsMatchTarget, isRuleInvalid);
    const auto target = RuleShownTarget(rule, acceptsMatchTarget, l10n::currentAppLocalizations().matchTarget());
    // The id travels as text because a QML number is a double, exact only up to 2^53, and a larger
    // id would come back changed.
    return {{"id", QString::number(rule.id)},
            {"name", Q(std::string(enums::NameOf(rule.ruleAction)))},
            {"payload", Q(RulePayload(rule))},
            {"target", target ? Q(*target) : QString()},
            {"tone", QLatin1String(ToneName(check.tone))},
            {"invalid", check.invalid},
            {"tip", check.invalid ? Q(InvalidRuleTip(rule)) : QString()},
            {"raw", Q(rule.rawValue())}};
}

// ---- The dialog ----

RuleForm::RuleForm(std::optional<Rule> rule, QObject* parent)
    : QObject(parent), rule_(std::move(rule)), action_(enums::RuleAction::addedRuleActions().front()) {
    // Reads the member, since the parameter has been moved from. Absent content or target opens as
    // an empty field, which `submit` then refuses.
    if (rule_) {
        action_ = rule_->ruleAction;
        content_ = Q(rule_->content.value_or(""));
        target_ = Q(rule_->ruleTarget.value_or(""));
        src_ = rule_->src;
        noResolve_ = rule_->noResolve;
    } else {
        target_ = QStringLiteral("DIRECT");
    }
}

// The hyphenated keyword, such as "DOMAIN-SUFFIX", whereas a row's `name` has the underscore form
// "DOMAIN_SUFFIX".
QString RuleForm::action() const { return Q(std::string(action_.value())); }

void RuleForm::setAction(const QString& keyword) {
    const auto picked = enums::RuleAction::fromValue(keyword.toStdString());
    if (!picked || *picked == action_) return;
    // Held in a local so that begin and end belong to the same list.
    const auto offered = enums::RuleAction::addedRuleActions();
    if (std::find(offered.begin(), offered.end(), *picked) == offered.end()) return;
    action_ = *picked;
    emit changed();
}

QStringList RuleForm::actions() const {
    QStringList out;
    for (const auto a : enums::RuleAction::addedRuleActions()) out.push_back(Q(std::string(a.value())));
    return out;
}

void RuleForm::setContent(const QString& text) {
    if (text == content_) return;
    content_ = text;
    emit changed();
}

// `value` is what gets stored and `label` what is shown. They differ only for MATCH, so the stored
// target does not depend on the language.
QVariantList RuleForm::targets() const {
    QVariantList out;
    for (const auto& name : enums::RuleTarget::baseTargetNames()) out.push_back(QVariantMap{{"value", Q(name)}, {"label", Q(name)}});
    out.push_back(
        QVariantMap{{"value", QStringLiteral("MATCH")}, {"label", Q(l10n::currentAppLocalizations().matchTarget())}});
    return out;
}

QString RuleForm::targetText() const {
    for (const QVariant& v : targets()) {
        const QVariantMap entry = v.toMap();
        if (entry.value("value").toString() == target_) return entry.value("label").toString();
    }
    // A target outside the fixed choices, such as a group "Proxy" of an edited rule, is shown by
    // its own name.
    return target_;
}

void RuleForm::selectTarget(const QString& value) {
    if (value == target_) return;
    target_ = value;
    emit changed();
}

void RuleForm::setSrc(bool on) {
    if (on == src_) return;
    src_ = on;
    emit changed();
}

void RuleForm::setNoResolve(bool on) {
    if (on == noResolve_) return;
    noResolve_ = on;
    emit changed();
}

// A refused submit leaves `result_` as it was. For a new rule, each successful submit draws
// another id, as `rule_` stays empty.
bool RuleForm::submit() {
    const auto& l = l10n::currentAppLocalizations();
    // Only emptiness counts: blanks are content, as typed.
    contentError_ = content_.isEmpty() ? Q(l.emptyTip(l.content())) : QString();
    targetError_ = targetText().isEmpty() ? Q(l.emptyTip(l.ruleTarget())) : QString();
    // Emitted before the early return, so that new errors appear and old ones disappear. Both
    // fields are checked by then, so two empty fields show two errors at once.
    emit changed();
    if (!contentError_.isEmpty() || !targetError_.isEmpty()) return false;
    Rule out;
    try {
        out.id = rule_ ? rule_->id : common::snowflake().id();
    } catch (const std::exception& e) {
        // The clock went back past the last id: nothing is returned, the dialog stays.
        contentError_ = QString::fromUtf8(e.what());
        // The error was set after the first signal, so QML needs another one to see it.
        emit changed();
        return false;
    }
    out.ruleAction = action_;
    out.content = content_.toStdString();
    out.ruleTarget = target_.toStdString();
    out.noResolve = noResolve_;
    out.src = src_;
    // An edited rule keeps its place and what the dialog does not show.
    if (rule_) {
        out.order = rule_->order;
        out.ruleProvider = rule_->ruleProvider;
        out.subRule = rule_->subRule;
    }
    result_ = std::move(out);
    return true;
}

void registerQmlTypes() {
    static bool done = false;
    if (done) return;
    done = true;
    // QML can use the type's properties and methods, but creating one there fails with this
    // message.
    qmlRegisterUncreatableType<RuleForm>("ZelkVarnel.Overwrite", 1, 0, "RuleForm", "a rule form comes from a list's model");
}

}  // namespace app::features::overwrite
