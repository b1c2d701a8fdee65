#pragma once

// The firewall-service page's view-models (module "ZelkVarnel.Whitelist"). The page edits the
// settings record through the container the settings screens use and asks the two schedulers
// for runs through `WhitelistRuns`, which the app hands its schedulers to; the summary is built
// from both whenever one of them changes.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

#include "app/providers/container.h"
#include "app/providers/whitelist.h"
#include "app/views/whitelist/rules.h"

namespace app::views::whitelist {

// The schedulers the page shows and drives; none attached reads as two idle schedulers.
class WhitelistRuns : public QObject {
    Q_OBJECT

  public:
    static WhitelistRuns& instance();
    // Both live until detached (attach(nullptr, nullptr)) or replaced.
    void attach(providers::WhitelistScheduler* zelk, providers::WhitelistScheduler* mosk);
    models::ZelkFirewallState zelk() const;
    models::ZelkFirewallState mosk() const;
    // Starts the runs without waiting for them.
    void whitelist(bool zelk, bool mosk);
    void query();

  signals:
    void changed();

  private:
    providers::WhitelistScheduler* zelk_ = nullptr;
    providers::WhitelistScheduler* mosk_ = nullptr;
    int generation_ = 0;
};

class WhitelistModel : public QObject {
    Q_OBJECT
    // One more on every change of the settings or the summary; bindings read it to follow them.
    Q_PROPERTY(int revision READ revision NOTIFY changed)

  public:
    explicit WhitelistModel(QObject* parent = nullptr);
    WhitelistModel(providers::Container& container, QObject* parent = nullptr);

    int revision() const { return revision_; }
    WhitelistSummary summary() const;

    // {icon, text, tone, running, actionsEnabled, hasZelk, hasMosk, serviceNotice and
    // serviceNoticeDesc ("" while a service is set), meta: [{label, pill}]}
    Q_INVOKABLE QVariantMap overview() const;
    // {enable, pollSeconds, pollText, moskIntervalText}
    Q_INVOKABLE QVariantMap settings() const;
    // Every stored entry: [{kind, index, token, name, title, subtitle}], Zelk first.
    Q_INVOKABLE QVariantList rows() const;
    // The entries with a result: [{service, title, chip, tone, summary, hasUsage, usageRatio,
    // usageText, chips: [{text, current, slot}]}].
    Q_INVOKABLE QVariantList cards() const;

    Q_INVOKABLE void setEnable(bool enable);
    Q_INVOKABLE QString validatePollSeconds(const QString& text) const;
    // False (nothing written) for a refused text.
    Q_INVOKABLE bool setPollSeconds(const QString& text);
    Q_INVOKABLE void whitelistNow();
    Q_INVOKABLE void queryZelk();

    Q_INVOKABLE QString kindLabel(const QString& kind) const;
    Q_INVOKABLE QString tokenHint(const QString& kind) const;
    Q_INVOKABLE int tokenLimit(const QString& kind) const;
    // The entry dialog's check; `editedIndex` -1 for a new entry.
    Q_INVOKABLE QString validateToken(const QString& text, const QString& kind, const QString& editedKind,
                                      int editedIndex) const;
    // Writes the entry (trimmed); the refusal's message, also shown as an error notice, else "".
    Q_INVOKABLE QString submitEntry(const QString& kind, const QString& token, const QString& name,
                                    const QString& editedKind, int editedIndex);
    Q_INVOKABLE QString deleteTip(const QString& kind) const;
    Q_INVOKABLE void deleteEntry(const QString& kind, int index);

  signals:
    void changed();

  private:
    ZelkFirewallProps props() const;
    void write(const ZelkFirewallProps& next);
    std::optional<ZelkTokenEntry> entryAt(const QString& kind, int index) const;
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    int revision_ = 0;
};

// Module "ZelkVarnel.Whitelist" 1.0: the page's view-model.
void registerQmlTypes();

}  // namespace app::views::whitelist
