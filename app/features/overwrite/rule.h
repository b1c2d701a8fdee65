#pragma once

// The rule controls the rule lists share: how a rule row reads and whether it is marked invalid,
// and the add-or-edit rule dialog's state (`RuleForm`), which validates on submit and hands back a
// complete rule for the caller's list to store.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>

#include "app/models/varnel_config.h"

namespace app::features::overwrite {

using models::Rule;

// The colour a row gives its target: DIRECT green, REJECT orange, MATCH (added-rules lists only)
// and any other valid target the tertiary colour, an invalid one the error colour.
enum class TargetTone { direct, reject, match, valid, invalid };

// A list's own validity test (only the custom-rules list has one).
using RuleInvalidTest = std::function<bool(const Rule&)>;

struct RuleCheck {
    TargetTone tone;
    bool invalid;
};
// DIRECT and REJECT in any case are valid, and MATCH where the list accepts it; otherwise the
// list's test decides, and without one the rule is invalid.
RuleCheck CheckInvalid(const Rule& rule, bool acceptsMatchTarget, const RuleInvalidTest& isRuleInvalid);

// The second line of a row: the rule set for RULE-SET, nothing for MATCH, else the content.
std::string RulePayload(const Rule& rule);
// The right-hand text: the sub-rule for SUB-RULE, else the target, "MATCH" in any case reading
// as `matchLabel` where the list accepts it; nothing when absent.
std::optional<std::string> RuleShownTarget(const Rule& rule, bool acceptsMatchTarget, const std::string& matchLabel);
// What the info button of an invalid row says.
std::string InvalidRuleTip(const Rule& rule);

// One row as QML draws it: {id, name, payload, target, tone, invalid, tip, raw}.
QVariantMap RuleRowOf(const Rule& rule, bool acceptsMatchTarget, const RuleInvalidTest& isRuleInvalid = {});

const char* ToneName(TargetTone tone);

// The add-or-edit rule dialog of the added-rules lists. Made for a new rule or for a rule to
// change; fields are checked only by `submit`, which on success leaves the rule in `result`.
class RuleForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool editing READ editing CONSTANT)
    Q_PROPERTY(QString action READ action WRITE setAction NOTIFY changed)
    Q_PROPERTY(QStringList actions READ actions CONSTANT)
    Q_PROPERTY(bool hasParams READ hasParams NOTIFY changed)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY changed)
    // [{value, label}]: DIRECT, REJECT, then MATCH labelled "MATCH-TARGET".
    Q_PROPERTY(QVariantList targets READ targets CONSTANT)
    Q_PROPERTY(QString target READ target NOTIFY changed)
    Q_PROPERTY(QString targetText READ targetText NOTIFY changed)
    Q_PROPERTY(bool src READ src WRITE setSrc NOTIFY changed)
    Q_PROPERTY(bool noResolve READ noResolve WRITE setNoResolve NOTIFY changed)
    Q_PROPERTY(QString contentError READ contentError NOTIFY changed)
    Q_PROPERTY(QString targetError READ targetError NOTIFY changed)

  public:
    explicit RuleForm(std::optional<Rule> rule = std::nullopt, QObject* parent = nullptr);

    bool editing() const { return rule_.has_value(); }
    QString action() const;
    // A keyword ("DOMAIN-SUFFIX") of the offered types; anything else is ignored.
    void setAction(const QString& keyword);
    QStringList actions() const;
    bool hasParams() const { return action_.hasParams(); }
    QString content() const { return content_; }
    void setContent(const QString& text);
    QVariantList targets() const;
    QString target() const { return target_; }
    QString targetText() const;
    Q_INVOKABLE void selectTarget(const QString& value);
    bool src() const { return src_; }
    void setSrc(bool on);
    bool noResolve() const { return noResolve_; }
    void setNoResolve(bool on);
    QString contentError() const { return contentError_; }
    QString targetError() const { return targetError_; }

    // Checks both fields (each error under its field); true leaves the rule in `result`.
    Q_INVOKABLE bool submit();
    const std::optional<Rule>& result() const { return result_; }

  signals:
    void changed();

  private:
    std::optional<Rule> rule_;
    enums::RuleAction action_;
    QString content_;
    QString target_;
    bool src_ = false;
    bool noResolve_ = false;
    QString contentError_;
    QString targetError_;
    std::optional<Rule> result_;
};

// "ZelkVarnel.Overwrite": the uncreatable RuleForm.
void registerQmlTypes();

}  // namespace app::features::overwrite
