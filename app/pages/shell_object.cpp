#include "app/pages/shell_object.h"

#include <QFile>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/manager/desktop_bindings.h"
#include "app/pages/shell.h"
#include "app/providers/actions/actions.h"
#include "app/system/helper_service.h"
#include "app/system/window.h"

namespace app::pages {

namespace p = providers;
namespace a = providers::actions;

namespace {

QString NameOf(PageLabel label) { return QString::fromLatin1(enums::NameOf(label)); }

std::optional<PageLabel> LabelOf(const QString& name) {
    for (int i = 0; i <= static_cast<int>(PageLabel::activity); ++i) {
        const auto l = PageLabel(static_cast<PageLabel::Value>(i));
        if (name == NameOf(l)) return l;
    }
    return std::nullopt;
}

// The message key of a destination's label.
QString LabelKey(PageLabel label) { return label == PageLabel::whitelist ? "whitelistNav" : NameOf(label); }

// Where a screen's view lives once its package has landed.
QString ScreenPath(const QString& name) {
    for (const char* folder : {":/views/config/", ":/views/"}) {
        const QString path = QString::fromLatin1(folder) + name + ".qml";
        if (QFile::exists(path)) return path;
    }
    return {};
}

}  // namespace

ShellObject::ShellObject(p::Container& container, QObject* parent) : QObject(parent), container_(container) {
    navigation_ = container_.listen<p::NavigationView>(
        p::navigationStateProvider,
        [this](const std::optional<p::NavigationView>&, const p::NavigationView& v) {
            const bool modeChanged = v.state.viewMode != view_.state.viewMode;
            view_ = v;
            emit changed();
            // The tools page offers Activity itself in the mobile mode only.
            if (modeChanged) emit settingsChanged();
        },
        true);
    settings_ = container_.listen<models::AppSettingProps>(
        p::appSettingProvider, [this](const auto&, const auto&) { emit settingsChanged(); });
    size_ = container_.listen<models::Size>(p::viewSizeProvider, [this](const auto&, const models::Size& s) {
        const bool ready = s.width > 0 && s.height > 0;
        if (ready == ready_) return;
        ready_ = ready;
        emit changed();
    });
}

QString ShellObject::layout() const {
    switch (shellFrameOf(view_.state.viewMode, collapsed_).layout) {
        case ShellLayout::dock:
            return "dock";
        case ShellLayout::rail:
            return "rail";
        default:
            return "sidebar";
    }
}

double ShellObject::railWidth() const { return shellFrameOf(view_.state.viewMode, collapsed_).railWidth; }
bool ShellObject::toggleEnabled() const {
    return shellFrameOf(view_.state.viewMode, collapsed_).toggleEnabled;
}
bool ShellObject::mobile() const { return view_.state.viewMode == ViewMode::mobile; }
double ShellObject::overlayTopOffset() const { return container_.read(p::overlayTopOffsetProvider); }

QVariantList ShellObject::items() const {
    QVariantList out;
    for (const auto& i : view_.state.navigationItems) {
        out.append(QVariantMap{{"label", NameOf(i.label)},
                               {"textKey", LabelKey(i.label)},
                               {"keep", i.keep},
                               {"view", QString::fromStdString(i.builder ? i.builder() : std::string())}});
    }
    return out;
}

int ShellObject::currentIndex() const { return static_cast<int>(view_.currentIndex); }
QString ShellObject::currentLabel() const { return NameOf(view_.state.pageLabel); }

QString ShellObject::shownLabel() const {
    const auto shown = shownPageOf(view_.state.navigationItems, view_.state.pageLabel);
    return shown ? NameOf(*shown) : QString();
}

void ShellObject::setCollapsed(bool c) {
    if (c == collapsed_) return;
    collapsed_ = c;
    emit changed();
}

bool ShellObject::animate() const { return container_.read(p::appSettingProvider).isAnimateToPage; }

void ShellObject::setViewSize(double width, double height) {
    container_.notifier<p::ViewSize>(p::viewSizeProvider)->update([&](const models::Size&) {
        return models::Size{.width = width, .height = height};
    });
}

void ShellObject::setWorkspaceWidth(double width) {
    // The mobile layout keeps the last laptop or desktop value.
    if (!shellFrameOf(view_.state.viewMode, collapsed_).sideWidth) return;
    const double side = container_.read(p::viewSizeProvider).width - width;
    container_.notifier<p::SideWidth>(p::sideWidthProvider)->update([side](double) { return side; });
}

void ShellObject::select(const QString& label) {
    const auto l = LabelOf(label);
    if (!l) return;
    container_.notifier<p::CurrentPageLabel>(p::currentPageLabelProvider)->update([&](PageLabel) {
        return *l;
    });
}

QString ShellObject::back(bool screenOpen) {
    const bool minimize = container_.read(p::appSettingProvider).minimizeOnExit;
    switch (backStepOf(screenOpen, minimize)) {
        case BackStep::popScreen:
            return "pop";
        case BackStep::hideWindow:
            handleClose();
            return "hide";
        default:
            handleClose();
            return "exit";
    }
}

void ShellObject::handleClose() {
    auto system = container_.notifier<a::SystemAction>(a::systemActionProvider);
    if (!container_.read(p::appSettingProvider).minimizeOnExit) {
        system->handleExit();
        return;
    }
    manager::putWindowAway(container_);
}

QVariantList ShellObject::toolSections() const {
    const auto settings = container_.read(p::appSettingProvider);
    const auto sections = pages::toolSections(mobile(), settings.developerMode, [](const std::string& name) {
        return !ScreenPath(QString::fromStdString(name)).isEmpty();
    });
    QVariantList out;
    for (const auto& s : sections) {
        QVariantList tiles;
        for (const auto& t : s.tiles) {
            tiles.append(QVariantMap{{"key", QString::fromStdString(t.key)},
                                     {"icon", QString::fromStdString(t.icon)},
                                     {"tone", QString::fromStdString(t.tone)},
                                     {"subtitle", QString::fromStdString(t.subtitle)},
                                     {"action", QString::fromStdString(t.action)},
                                     {"screen", QString::fromStdString(t.screen)}});
        }
        out.append(QVariantMap{{"key", QString::fromStdString(s.key)}, {"tiles", tiles}});
    }
    return out;
}

QString ShellObject::locale() const {
    const auto l = container_.read(p::appSettingProvider).locale;
    return l ? QString::fromStdString(*l) : QString();
}

QVariantList ShellObject::localeChoices() const {
    QVariantList out;
    for (const auto& c : pages::localeChoices()) {
        const auto key = localeNameKey(c);
        out.append(QVariantMap{{"value", c ? QVariant(QString::fromStdString(*c)) : QVariant()},
                               {"nameKey", key ? QString::fromStdString(*key) : QString()},
                               {"text", c ? QString::fromStdString(*c) : QString()}});
    }
    return out;
}

void ShellObject::setLocale(const QVariant& value) {
    std::optional<std::string> locale;
    if (value.isValid() && !value.isNull() && !value.toString().isEmpty())
        locale = value.toString().toStdString();
    container_.notifier<p::AppSetting>(p::appSettingProvider)->update([&](const models::AppSettingProps& s) {
        return s.copyWith({.locale = locale});
    });
}

void ShellObject::disclaimerAnswered(bool agreed) {
    if (agreed) return;
    container_.notifier<a::SystemAction>(a::systemActionProvider)->handleExit();
}

void ShellObject::runLoopbackTool() {
    const auto path =
        common::appPath().executableDirPath() / ("EnableLoopback" + common::appPath().executableExtension());
    // The tool reports nothing back; runas logs its outcome. The path goes as one argument here,
    // so it needs no quotes.
    system::windows().runas(path.string(), "");
}

QString ShellObject::screenUrl(const QString& name) const {
    const QString path = ScreenPath(name);
    return path.isEmpty() ? QString() : "qrc" + path;
}

QString ShellObject::pageViewUrl(const QString& label) const {
    const auto l = LabelOf(label);
    if (!l) return {};
    if (*l == PageLabel::tools) return "qrc:/pages/ToolsView.qml";
    const QString url = screenUrl(QString::fromStdString(pages::pageViewUrl(*l)));
    return url.isEmpty() ? "qrc:/pages/EmptyPage.qml" : url;
}

}  // namespace app::pages
