#pragma once

// The settings screens' view-models: QObjects over the app state through which the QML pages read
// one value by its path and write it back, each write a copy of the record with that one field
// changed. Paths name a settings part and the record's own keys below it: "patch.allow-lan",
// "patch.dns.fallback-filter.geoip", "network.authentication.enable", "app.testUrl", and the
// plain "overrideDns" and "excludeSSIDs". Integers arrive as text, never as numbers that would
// lose digits. What reaches the core, and when, is the state's business (the debounced save and
// `updateConfig`, or the next apply).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <vector>

#include "app/common/json.h"
#include "app/providers/container.h"
#include "app/views/config/rules.h"

namespace app::views::config {

// The container the screens made from QML use: the app's, unless a test set its own.
providers::Container* viewContainer();
void setViewContainer(providers::Container* container);
// That container, or one that reads the defaults and writes to no one before the app's state stands.
providers::Container& viewContainerOrDetached();

class StateSettings : public QObject {
    Q_OBJECT
    // One more on every change of the parts the screens edit; bindings read it to follow them.
    Q_PROPERTY(int revision READ revision NOTIFY changed)

  public:
    explicit StateSettings(QObject* parent = nullptr);
    StateSettings(providers::Container& container, QObject* parent = nullptr);
    ~StateSettings() override;

    int revision() const { return revision_; }
    // Bools, texts, lists of texts, integers as text; a map as a list of [key, value] in order;
    // undefined for an unknown path.
    Q_INVOKABLE QVariant value(const QString& path) const;
    // A map's entries as [key, value] pairs in their order.
    Q_INVOKABLE QVariantList pairs(const QString& path) const;
    // Writes one value; false (nothing written) for an unknown path or a value of the wrong kind.
    Q_INVOKABLE bool setValue(const QString& path, const QVariant& value);

  signals:
    void changed();

  protected:
    providers::Container& container() const { return *container_; }

  private:
    void follow();
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    int revision_ = 0;
};

// The basic configuration page.
class GeneralSettings : public StateSettings {
    Q_OBJECT

  public:
    using StateSettings::StateSettings;
    Q_INVOKABLE void setAuthentication(bool enable);
    Q_INVOKABLE void setExternalController(bool open);
    Q_INVOKABLE void setFindProcess(bool on);
    Q_INVOKABLE void setGeoLowMemory(bool on);
    Q_INVOKABLE QString validateAccount(const QString& text) const;
    Q_INVOKABLE void setAccount(const QString& text);
    Q_INVOKABLE QString validatePassword(const QString& text) const;
    Q_INVOKABLE void setPassword(const QString& text);
    Q_INVOKABLE QString validateKeepAlive(const QString& text) const;
    Q_INVOKABLE void setKeepAlive(const QString& text);
    Q_INVOKABLE QString validateTestUrl(const QString& text) const;
    Q_INVOKABLE QString defaultTestUrl() const;
    // The user-agent dialog: presets, the row and text it opens with, its check and its result.
    Q_INVOKABLE QStringList uaPresets() const;
    Q_INVOKABLE QString customUaMarker() const;
    Q_INVOKABLE QVariantMap uaOpening() const;
    Q_INVOKABLE QString validateCustomUa(const QString& text) const;
    Q_INVOKABLE void chooseUa(const QString& text, bool custom);
};

// The port dialog: its five texts, read from the patch once when it is made.
class PortDialogModel : public StateSettings {
    Q_OBJECT
    Q_PROPERTY(QStringList texts READ texts NOTIFY textsChanged)
    Q_PROPERTY(QStringList labels READ labels CONSTANT)
    Q_PROPERTY(bool valid READ valid NOTIFY textsChanged)

  public:
    explicit PortDialogModel(QObject* parent = nullptr);
    PortDialogModel(providers::Container& container, QObject* parent = nullptr);
    QStringList texts() const;
    QStringList labels() const;
    bool valid() const;
    Q_INVOKABLE void setText(int index, const QString& text);
    Q_INVOKABLE QString validate(int index) const;
    // Writes the five ports in one update when all are valid; false (nothing written) otherwise.
    Q_INVOKABLE bool submit();
    Q_INVOKABLE void reset();

  signals:
    void textsChanged();

  private:
    void load();
    std::vector<PortField> fields_;
};

// The network page.
class NetworkSettings : public StateSettings {
    Q_OBJECT

  public:
    using StateSettings::StateSettings;
    Q_INVOKABLE QString validateInterfaceName(const QString& text) const;
    Q_INVOKABLE void setInterfaceName(const QString& text);
};

// The on-demand page: the excluded SSIDs and this page's own selection.
class OnDemandSettings : public StateSettings {
    Q_OBJECT
    Q_PROPERTY(QStringList selection READ selection NOTIFY selectionChanged)

  public:
    using StateSettings::StateSettings;
    QStringList selection() const { return selection_; }
    Q_INVOKABLE QStringList ssids() const;
    // `edited` undefined for a new SSID.
    Q_INVOKABLE QString validateSsid(const QString& text, const QVariant& edited) const;
    Q_INVOKABLE void addOrUpdate(const QVariant& edited, const QString& result);
    Q_INVOKABLE void move(int from, int to);
    // A tap on a row: while anything is selected it toggles the row and answers true; otherwise
    // false, and the page opens the editor.
    Q_INVOKABLE bool tap(const QString& ssid);
    Q_INVOKABLE void toggleSelected(const QString& ssid);
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void deleteSelected();

  signals:
    void selectionChanged();

  private:
    QStringList selection_;
};

// The DNS page and the reset of the advanced configuration page.
class DnsSettings : public StateSettings {
    Q_OBJECT

  public:
    using StateSettings::StateSettings;
    // The default DNS record back in the patch, every other field kept.
    Q_INVOKABLE void reset();
};

// Module "ZelkVarnel.Config" 1.0: the view-models above.
void registerQmlTypes();

}  // namespace app::views::config
