#include "app/packages/tray/tray.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app_localizations.h"

namespace app::tray {

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

QVariantMap iconMap(const TrayIcon& icon) {
    return {{"asset", QString::fromStdString(icon.asset)},
            {"isTemplate", icon.isTemplate},
            {"size", icon.size},
            {"position", QString::fromStdString(icon.position)}};
}

}  // namespace

EncodedTray TrayCodec::encode(const TrayContent& content) {
    EncodedTray out;
    out.toolTip = content.toolTip;
    std::int64_t id = 1024;
    for (const auto& item : content.menu) {
        const qint64 itemId = id++;
        out.items.emplace(itemId, item);
        out.menu.append(
            std::visit(Overloaded{[&](const TrayMenuSeparator&) {
                                      return QVariantMap{{"id", itemId}, {"type", "separator"}};
                                  },
                                  [&](const TrayMenuAction& a) {
                                      return QVariantMap{{"id", itemId},
                                                         {"type", "action"},
                                                         {"label", QString::fromStdString(a.label)},
                                                         {"enabled", a.enabled}};
                                  },
                                  [&](const TrayMenuCheckbox& c) {
                                      return QVariantMap{{"id", itemId},
                                                         {"type", "checkbox"},
                                                         {"label", QString::fromStdString(c.label)},
                                                         {"enabled", c.enabled},
                                                         {"checked", c.checked}};
                                  }},
                       item));
    }
    const QVariantMap signature{{"icon", iconMap(content.icon)},
                                {"toolTip", QString::fromStdString(content.toolTip)},
                                {"menu", out.menu}};
    out.signature = QJsonDocument::fromVariant(signature).toJson(QJsonDocument::Compact).toStdString();
    return out;
}

Tray::Tray() {
    channel_.setMethodCallHandler([this](const QString& m, const QVariant& a) { return onNativeCall(m, a); });
}

common::Deferred<void> Tray::show(const TrayContent& content) {
    return operations_.enqueue([this, content] {
        return system::attempt([this, &content] {
            EncodedTray encoded = TrayCodec::encode(content);
            if (shown_ && signature_ == encoded.signature) {
                items_ = std::move(encoded.items);
                return;
            }
            const QString exe = QCoreApplication::applicationFilePath();
            // Asset keys start with the bundle's own "assets/", which is the asset folder here.
            QString key = QString::fromStdString(content.icon.asset);
            if (key.startsWith("assets/")) key = key.mid(7);
            const QString path = QDir::toNativeSeparators(
                QDir(QString::fromStdString(common::appPath().bundleDirPath().string()))
                    .filePath("data/assets/" + key));
            QVariantMap icon = iconMap(content.icon);
            icon.remove("asset");
            icon["path"] = path;
            const QVariant answer = system::answerNow(channel_.invokeMethod(
                "show", QVariantMap{{"id", QFileInfo(exe).completeBaseName()},
                                    {"icon", icon},
                                    {"toolTip", QString::fromStdString(encoded.toolTip)},
                                    {"title", QString()},
                                    {"menu", encoded.menu}}));
            if (answer.typeId() == QMetaType::Bool && answer.toBool()) {
                items_ = std::move(encoded.items);
                signature_ = encoded.signature;
                shown_ = true;
            } else {
                signature_.reset();
            }
        });
    });
}

bool Tray::hasHost() const {
    try {
        const QVariant answer = system::answerNow(channel_.invokeMethod("hasTrayHost"));
        return answer.typeId() != QMetaType::Bool || answer.toBool();
    } catch (const std::exception&) {
        return true;
    }
}

common::Deferred<void> Tray::hide() {
    return operations_.enqueue([this] {
        return system::attempt([this] {
            items_.clear();
            signature_.reset();
            if (!shown_) return;
            shown_ = false;
            system::answerNow(channel_.invokeMethod("hide"));
        });
    });
}

common::Deferred<void> Tray::openMenu() {
    return operations_.enqueue([this] {
        return system::attempt([this] {
            if (shown_) system::answerNow(channel_.invokeMethod("openMenu"));
        });
    });
}

QVariant Tray::onNativeCall(const QString& method, const QVariant& arguments) {
    if (method == "onIconActivated") {
        events_.add(TrayEvent::TrayIconActivated);
    } else if (method == "onMenuRequested") {
        events_.add(TrayEvent::TrayMenuRequested);
    } else if (method == "onMenuItemSelected") {
        if (arguments.typeId() != QMetaType::QVariantMap) return {};
        const QVariant id = arguments.toMap().value("id");
        const auto type = id.typeId();
        if (type != QMetaType::Int && type != QMetaType::LongLong && type != QMetaType::UInt &&
            type != QMetaType::ULongLong) {
            return {};
        }
        const auto it = items_.find(id.toLongLong());
        if (it == items_.end()) return {};
        // Copied: the callback may rebuild the menu.
        const TrayMenuItem item = it->second;
        if (std::holds_alternative<TrayMenuSeparator>(item)) return {};
        if (const auto* a = std::get_if<TrayMenuAction>(&item)) {
            if (a->callback) a->callback();
        } else if (const auto* c = std::get_if<TrayMenuCheckbox>(&item)) {
            if (c->callback) c->callback();
        }
        events_.add(TrayEvent::TrayMenuItemSelected);
    }
    return {};
}

Tray& trayInstance() {
    static Tray instance;
    return instance;
}

std::string getTrayIcon(bool isStart, bool tunEnable) {
    const int status = !isStart ? 1 : tunEnable ? 3 : 2;
    return "assets/images/tray/windows/status_" + std::to_string(status) + ".ico";
}

std::string proxyEnvironmentLine(std::int64_t port) {
    return "set $env:all_proxy=http://127.0.0.1:" + std::to_string(port);
}

TrayContent AppTray::buildContent(const models::TrayState& state, const AppTrayActions& a) {
    const auto& l = l10n::currentAppLocalizations();
    TrayContent content;
    content.icon.asset = getTrayIcon(state.isStart, state.tunEnable);
    content.toolTip = "zelk-varnel";
    auto& m = content.menu;
    m.push_back(TrayMenuAction{l.show(), true, a.showWindow});
    m.push_back(TrayMenuCheckbox{state.isStart ? l.stop() : l.start(), false, true, a.toggleRunning});
    m.push_back(TrayMenuSeparator{});
    const std::pair<enums::Mode, std::string> modes[] = {
        {enums::Mode::rule, l.rule()}, {enums::Mode::global, l.global()}, {enums::Mode::direct, l.direct()}};
    for (const auto& [mode, label] : modes) {
        m.push_back(TrayMenuCheckbox{label, state.mode == mode, true, [f = a.changeMode, mode = mode] {
                                         if (f) f(mode);
                                     }});
    }
    m.push_back(TrayMenuSeparator{});
    if (state.isStart) {
        m.push_back(TrayMenuCheckbox{l.tun(), state.tunEnable, true, a.updateTun});
        m.push_back(TrayMenuCheckbox{l.systemProxy(), state.systemProxy, true, a.updateSystemProxy});
        m.push_back(TrayMenuSeparator{});
    }
    m.push_back(TrayMenuCheckbox{l.autoLaunch(), state.autoLaunch, true, a.updateAutoLaunch});
    m.push_back(TrayMenuAction{l.copyEnvVar(), true, [f = a.copyToClipboard, port = state.port] {
                                   if (f) f(proxyEnvironmentLine(port));
                               }});
    m.push_back(TrayMenuSeparator{});
    m.push_back(TrayMenuAction{l.exit(), true, a.handleExit});
    return content;
}

common::Deferred<void> AppTray::update(const models::TrayState& state, const AppTrayActions& actions) {
    if (shutDown_) return common::Deferred<void>::ready();
    // updateTitle shows nothing beside the icon on this desktop.
    return trayInstance().show(buildContent(state, actions));
}

common::Deferred<void> AppTray::shutdown() {
    shutDown_ = true;
    return trayInstance().hide();
}

AppTray& appTray() {
    static AppTray instance;
    return instance;
}

}  // namespace app::tray
