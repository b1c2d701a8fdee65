#include "app/views/config/view_models.h"

#include <QJSValue>
#include <QQmlEngine>

#include <nlohmann/json.hpp>

#include "app/common/strings.h"
#include "app/providers/actions/app_container.h"
#include "app/providers/config.h"
#include "app/providers/qml/registry.h"
#include "app/views/config/app_view_models.h"
#include "app_localizations.h"

namespace app::views::config {

namespace p = app::providers;
using common::Json;

namespace {

p::Container* viewContainerOverride = nullptr;

std::string Str(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

struct Path {
    std::string part;               // "patch", "network", "app", "overrideDns", "excludeSSIDs"
    std::vector<std::string> keys;  // below the part's record
};

Path parsePath(const QString& path) {
    Path out;
    const QStringList pieces = path.split('.');
    out.part = Str(pieces.front());
    for (qsizetype i = 1; i < pieces.size(); ++i) out.keys.push_back(Str(pieces[i]));
    return out;
}

Json partJson(p::Container& c, const std::string& part) {
    if (part == "patch") return c.read(p::patchVarnelConfigProvider).toJson();
    if (part == "network") return c.read(p::networkSettingProvider).toJson();
    if (part == "app") return c.read(p::appSettingProvider).toJson();
    if (part == "overrideDns") return c.read(p::overrideDnsProvider);
    if (part == "excludeSSIDs") {
        Json list = Json::array();
        for (const auto& s : c.read(p::excludeSSIDsProvider)) list.push_back(s);
        return list;
    }
    return nullptr;
}

// The node a path names, or null.
const Json* find(const Json& root, const std::vector<std::string>& keys) {
    const Json* node = &root;
    for (const auto& k : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(k);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

// A value from QML as plain variants: arrays made in script (a page's result handed through a
// signal) arrive as script values.
QVariant plain(const QVariant& v) {
    if (v.userType() == qMetaTypeId<QJSValue>()) return plain(v.value<QJSValue>().toVariant());
    if (v.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        for (const QVariant& x : v.toList()) out.push_back(plain(x));
        return out;
    }
    return v;
}

// A view's value in the JSON kind of the node it replaces; none when the kinds do not meet.
std::optional<Json> toJsonLike(const Json& current, const QVariant& given) {
    const QVariant v = plain(given);
    if (!v.isValid() || v.isNull())
        return current.is_null() || current.is_string() ? std::optional<Json>(nullptr) : std::nullopt;
    if (current.is_boolean()) {
        if (v.typeId() != QMetaType::Bool) return std::nullopt;
        return Json(v.toBool());
    }
    if (current.is_number_integer()) {
        const auto n = ParseInteger(Str(v.toString()));
        if (!n) return std::nullopt;
        return Json(*n);
    }
    if (current.is_string() || current.is_null()) {
        if (v.typeId() != QMetaType::QString) return std::nullopt;
        return Json(Str(v.toString()));
    }
    if (current.is_array()) {
        Json list = Json::array();
        for (const QVariant& x : v.toList()) list.push_back(Str(x.toString()));
        return list;
    }
    if (current.is_object()) {
        // Entries as [key, value] pairs, in order.
        Json map = Json::object();
        for (const QVariant& entry : v.toList()) {
            const QVariantList pair = entry.toList();
            if (pair.size() != 2) return std::nullopt;
            map[Str(pair[0].toString())] = Str(pair[1].toString());
        }
        return map;
    }
    return std::nullopt;
}

template <class R, class N>
bool writeRecord(p::Container& c, const p::Provider<R>& provider, const Json& json) {
    R next;
    try {
        next = R::fromJson(json);
    } catch (const std::exception&) {
        return false;
    }
    c.notifier<N>(provider)->update([&](const R&) { return next; });
    return true;
}

}  // namespace

p::Container* viewContainer() {
    return viewContainerOverride ? viewContainerOverride : p::actions::appContainer();
}

namespace {

// Where a screen made before the app's state stands reads the defaults and writes to no one.
p::Container& detachedContainer() {
    static p::Container* c = new p::Container(p::buildConfigOverrides(models::Config::defaults()));
    return *c;
}

}  // namespace

void setViewContainer(p::Container* container) { viewContainerOverride = container; }

p::Container& viewContainerOrDetached() { return viewContainer() ? *viewContainer() : detachedContainer(); }

StateSettings::StateSettings(QObject* parent)
    : QObject(parent), container_(viewContainer() ? viewContainer() : &detachedContainer()) {
    follow();
}

StateSettings::StateSettings(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {
    follow();
}

StateSettings::~StateSettings() = default;

void StateSettings::follow() {
    auto bump = [this] {
        ++revision_;
        emit changed();
    };
    subs_.push_back(container_->listenAny(p::patchVarnelConfigProvider.key, bump));
    subs_.push_back(container_->listenAny(p::networkSettingProvider.key, bump));
    subs_.push_back(container_->listenAny(p::appSettingProvider.key, bump));
    subs_.push_back(container_->listenAny(p::overrideDnsProvider.key, bump));
    subs_.push_back(container_->listenAny(p::excludeSSIDsProvider.key, bump));
}

QVariant StateSettings::value(const QString& path) const {
    const Path at = parsePath(path);
    const Json root = partJson(*container_, at.part);
    const Json* node = find(root, at.keys);
    if (!node) return {};
    if (node->is_object()) return pairs(path);
    return p::qml::ToVariant(*node);
}

QVariantList StateSettings::pairs(const QString& path) const {
    QVariantList out;
    const Path at = parsePath(path);
    const Json root = partJson(*container_, at.part);
    const Json* node = find(root, at.keys);
    if (!node || !node->is_object()) return out;
    for (auto it = node->begin(); it != node->end(); ++it) {
        out.push_back(QVariantList{Q(it.key()), p::qml::ToVariant(it.value())});
    }
    return out;
}

bool StateSettings::setValue(const QString& path, const QVariant& value) {
    const Path at = parsePath(path);
    Json root = partJson(*container_, at.part);
    const Json* node = find(root, at.keys);
    if (!node) return false;
    const auto next = toJsonLike(*node, value);
    if (!next) return false;
    Json* target = &root;
    for (const auto& k : at.keys) target = &(*target)[k];
    *target = *next;
    auto& c = *container_;
    if (at.part == "patch")
        return writeRecord<models::PatchVarnelConfig, p::PatchVarnelConfigNotifier>(
            c, p::patchVarnelConfigProvider, root);
    if (at.part == "network")
        return writeRecord<models::NetworkProps, p::NetworkSetting>(c, p::networkSettingProvider, root);
    if (at.part == "app")
        return writeRecord<models::AppSettingProps, p::AppSetting>(c, p::appSettingProvider, root);
    if (at.part == "overrideDns") {
        const bool on = root.get<bool>();
        c.notifier<p::OverrideDns>(p::overrideDnsProvider)->update([on](bool) { return on; });
        return true;
    }
    if (at.part == "excludeSSIDs") {
        const models::StrList list(root.get<std::vector<std::string>>());
        c.notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->update([&](const models::StrList&) {
            return list;
        });
        return true;
    }
    return false;
}

// ---- General ----

namespace {

template <class F>
void updatePatch(p::Container& c, F&& f) {
    c.notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)->update(std::forward<F>(f));
}

template <class F>
void updateNetwork(p::Container& c, F&& f) {
    c.notifier<p::NetworkSetting>(p::networkSettingProvider)->update(std::forward<F>(f));
}

template <class F>
void updateApp(p::Container& c, F&& f) {
    c.notifier<p::AppSetting>(p::appSettingProvider)->update(std::forward<F>(f));
}

}  // namespace

void GeneralSettings::setAuthentication(bool enable) {
    updateNetwork(container(), [enable](const models::NetworkProps& n) {
        return n.copyWith({.authentication = WithAuthentication(n.authentication, enable)});
    });
}

void GeneralSettings::setExternalController(bool open) {
    updatePatch(container(), [open](const models::PatchVarnelConfig& patch) {
        return patch.copyWith({.externalController = open ? models::ExternalControllerStatus::open
                                                          : models::ExternalControllerStatus::close});
    });
}

void GeneralSettings::setFindProcess(bool on) {
    updatePatch(container(), [on](const models::PatchVarnelConfig& patch) {
        return patch.copyWith(
            {.findProcessMode = on ? models::FindProcessMode::always : models::FindProcessMode::off});
    });
}

void GeneralSettings::setGeoLowMemory(bool on) {
    updatePatch(container(), [on](const models::PatchVarnelConfig& patch) {
        return patch.copyWith(
            {.geodataLoader = on ? models::GeodataLoader::memconservative : models::GeodataLoader::standard});
    });
}

QString GeneralSettings::validateAccount(const QString& text) const {
    return Q(ValidateRequired(NormaliseAccount(Str(text)), l10n::currentAppLocalizations().account()));
}

void GeneralSettings::setAccount(const QString& text) {
    const std::string name = NormaliseAccount(Str(text));
    if (name.empty()) return;
    updateNetwork(container(), [&](const models::NetworkProps& n) {
        return n.copyWith({.authentication = n.authentication.copyWith({.username = name})});
    });
}

QString GeneralSettings::validatePassword(const QString& text) const {
    return Q(ValidateRequired(NormalisePassword(Str(text)), l10n::currentAppLocalizations().password()));
}

void GeneralSettings::setPassword(const QString& text) {
    const std::string password = NormalisePassword(Str(text));
    if (password.empty()) return;
    updateNetwork(container(), [&](const models::NetworkProps& n) {
        return n.copyWith({.authentication = n.authentication.copyWith({.password = password})});
    });
}

QString GeneralSettings::validateKeepAlive(const QString& text) const {
    return Q(ValidateKeepAlive(Str(text)));
}

void GeneralSettings::setKeepAlive(const QString& text) {
    const auto seconds = ParseInteger(Str(text));
    if (!seconds) return;
    updatePatch(container(), [&](const models::PatchVarnelConfig& patch) {
        return patch.copyWith({.keepAliveInterval = *seconds});
    });
}

QString GeneralSettings::validateTestUrl(const QString& text) const { return Q(ValidateTestUrl(Str(text))); }

QString GeneralSettings::defaultTestUrl() const { return Q(models::AppSettingProps{}.testUrl); }

QStringList GeneralSettings::uaPresets() const {
    QStringList out;
    for (const auto& s : UaPresets()) out.push_back(Q(s));
    return out;
}

QString GeneralSettings::customUaMarker() const { return Q(std::string(kCustomUaMarker)); }

QVariantMap GeneralSettings::uaOpening() const {
    const auto opening = OpenUaDialog(container().read(p::patchVarnelConfigProvider).globalUa,
                                      container().read(p::appSettingProvider).customUserAgent);
    return {{"groupValue", Q(opening.groupValue)}, {"customText", Q(opening.customText)}};
}

QString GeneralSettings::validateCustomUa(const QString& text) const {
    return Q(ValidateCustomUa(Str(text)));
}

void GeneralSettings::chooseUa(const QString& text, bool custom) {
    const UaChoice choice = ChooseUa(Str(text), custom);
    if (choice.customUserAgent) {
        updateApp(container(), [&](const models::AppSettingProps& a) {
            return a.copyWith({.customUserAgent = *choice.customUserAgent});
        });
    }
    updatePatch(container(), [&](const models::PatchVarnelConfig& patch) {
        return patch.copyWith({.globalUa = choice.globalUa});
    });
}

// ---- Ports ----

PortDialogModel::PortDialogModel(QObject* parent) : StateSettings(parent) { load(); }

PortDialogModel::PortDialogModel(p::Container& container, QObject* parent)
    : StateSettings(container, parent) {
    load();
}

void PortDialogModel::load() { fields_ = PortFieldsOf(container().read(p::patchVarnelConfigProvider)); }

QStringList PortDialogModel::texts() const {
    QStringList out;
    for (const auto& f : fields_) out.push_back(Q(f.text));
    return out;
}

QStringList PortDialogModel::labels() const {
    QStringList out;
    for (const auto& f : fields_) out.push_back(Q(f.label));
    return out;
}

bool PortDialogModel::valid() const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!ValidatePort(fields_, i).empty()) return false;
    }
    return true;
}

void PortDialogModel::setText(int index, const QString& text) {
    if (index < 0 || index >= static_cast<int>(fields_.size())) return;
    if (fields_[index].text == Str(text)) return;
    fields_[index].text = Str(text);
    emit textsChanged();
}

QString PortDialogModel::validate(int index) const {
    if (index < 0 || index >= static_cast<int>(fields_.size())) return {};
    return Q(ValidatePort(fields_, static_cast<std::size_t>(index)));
}

bool PortDialogModel::submit() {
    const auto patch = ApplyPorts(container().read(p::patchVarnelConfigProvider), fields_);
    if (!patch) return false;
    updatePatch(container(), [&](const models::PatchVarnelConfig& current) {
        return current.copyWith({.mixedPort = patch->mixedPort,
                                 .socksPort = patch->socksPort,
                                 .port = patch->port,
                                 .redirPort = patch->redirPort,
                                 .tproxyPort = patch->tproxyPort});
    });
    return true;
}

void PortDialogModel::reset() {
    updatePatch(container(), [](const models::PatchVarnelConfig& current) { return ResetPorts(current); });
    fields_ = PortFieldsOf(ResetPorts(container().read(p::patchVarnelConfigProvider)));
    emit textsChanged();
}

// ---- Network ----

QString NetworkSettings::validateInterfaceName(const QString& text) const {
    return Q(ValidateInterfaceName(Str(text)));
}

void NetworkSettings::setInterfaceName(const QString& text) {
    if (!ValidateInterfaceName(Str(text)).empty()) return;
    const std::string name = common::trim(Str(text));
    updatePatch(container(), [&](const models::PatchVarnelConfig& patch) {
        return patch.copyWith({.interfaceName = name});
    });
}

// ---- On demand ----

namespace {

std::optional<std::string> editedOf(const QVariant& edited) {
    if (!edited.isValid() || edited.isNull()) return std::nullopt;
    return Str(edited.toString());
}

}  // namespace

QStringList OnDemandSettings::ssids() const {
    QStringList out;
    for (const auto& s : container().read(p::excludeSSIDsProvider)) out.push_back(Q(s));
    return out;
}

QString OnDemandSettings::validateSsid(const QString& text, const QVariant& edited) const {
    return Q(ValidateSsid(Str(text), container().read(p::excludeSSIDsProvider), editedOf(edited)));
}

void OnDemandSettings::addOrUpdate(const QVariant& edited, const QString& result) {
    const auto was = editedOf(edited);
    if (!ValidateSsid(Str(result), container().read(p::excludeSSIDsProvider), was).empty()) return;
    container().notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->update([&](const models::StrList& list) {
        return AddOrUpdateSsid(list, was, Str(result));
    });
}

void OnDemandSettings::move(int from, int to) {
    container().notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->update([&](const models::StrList& list) {
        return MoveEntry(list, from, to);
    });
}

bool OnDemandSettings::tap(const QString& ssid) {
    if (selection_.isEmpty()) return false;
    toggleSelected(ssid);
    return true;
}

void OnDemandSettings::toggleSelected(const QString& ssid) {
    if (!selection_.removeOne(ssid)) selection_.push_back(ssid);
    emit selectionChanged();
}

void OnDemandSettings::selectAll() {
    const QStringList all = ssids();
    bool every = !all.isEmpty();
    for (const auto& s : all) every = every && selection_.contains(s);
    selection_ = every ? QStringList() : all;
    emit selectionChanged();
}

void OnDemandSettings::deleteSelected() {
    const QStringList gone = selection_;
    container().notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->update([&](const models::StrList& list) {
        std::vector<std::string> out;
        for (const auto& s : list) {
            if (!gone.contains(Q(s))) out.push_back(s);
        }
        return models::StrList(std::move(out));
    });
    selection_.clear();
    emit selectionChanged();
}

// ---- DNS ----

void DnsSettings::reset() {
    updatePatch(container(), [](const models::PatchVarnelConfig& patch) {
        return patch.copyWith({.dns = models::Dns::defaults()});
    });
}

void registerQmlTypes() {
    qmlRegisterType<StateSettings>("ZelkVarnel.Config", 1, 0, "StateSettings");
    qmlRegisterType<GeneralSettings>("ZelkVarnel.Config", 1, 0, "GeneralSettings");
    qmlRegisterType<PortDialogModel>("ZelkVarnel.Config", 1, 0, "PortDialogModel");
    qmlRegisterType<NetworkSettings>("ZelkVarnel.Config", 1, 0, "NetworkSettings");
    qmlRegisterType<OnDemandSettings>("ZelkVarnel.Config", 1, 0, "OnDemandSettings");
    qmlRegisterType<DnsSettings>("ZelkVarnel.Config", 1, 0, "DnsSettings");
    registerAppQmlTypes();
}

}  // namespace app::views::config
