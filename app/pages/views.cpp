#include "app/pages/views.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QQuickWindow>

#include <map>

#include "app/common/log.h"
#include "app/l10n/locale.h"
#include "app/manager/desktop_bindings.h"
#include "app/pages/shell.h"
#include "app/pages/shell_object.h"
#include "app/pages/status_model.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/app_container.h"
#include "app/providers/qml/registry.h"
#include "app/state/global_state.h"
#include "app/system/channel.h"
#include "app/system/window.h"
#include "app/views/about/view_models.h"
#include "app/views/activity/view_models.h"
#include "app/views/config/app_view_models.h"
#include "app/views/config/view_models.h"
#include "app/views/connection/view_models.h"
#include "app/views/dashboard/view_models.h"
#include "app/views/editor/code_editor.h"
#include "app/views/logs/logs_view.h"
#include "app/views/profiles/view_models.h"
#include "app/views/proxies/view_models.h"
#include "app/views/rules/rules_view.h"
#include "app/views/scripts/scripts_view.h"
#include "app/views/tools/view_models.h"
#include "app/views/whitelist/view_models.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/sheets/grid_items.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace app::pages {

using common::commonPrint;
namespace p = providers;

namespace {

// A destination's glyph, filled as its item is selected.
class DestinationGlyphItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY changed)
    Q_PROPERTY(double fill READ fill WRITE setFill NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

  public:
    explicit DestinationGlyphItem(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {
        setImplicitSize(24, 24);
        setAntialiasing(true);
    }
    QString label() const { return label_; }
    void setLabel(const QString& v) {
        if (v == label_) return;
        label_ = v;
        glyph_ = nullptr;
        for (int i = 0; i <= static_cast<int>(PageLabel::activity); ++i) {
            const auto l = PageLabel(static_cast<PageLabel::Value>(i));
            if (v == QLatin1String(enums::NameOf(l).data())) glyph_ = destinationGlyph(l);
        }
        update();
        emit changed();
    }
    double fill() const { return fill_; }
    void setFill(double v) {
        if (v == fill_) return;
        fill_ = v;
        update();
        emit changed();
    }
    QColor color() const { return color_; }
    void setColor(const QColor& v) {
        if (v == color_) return;
        color_ = v;
        update();
        emit changed();
    }
    void paint(QPainter* painter) override {
        if (!glyph_) return;
        const double side = std::min(width(), height());
        painter->translate((width() - side) / 2, (height() - side) / 2);
        widgets::paintGlyph(*painter, *glyph_, fill_, color_, QSizeF(side, side));
    }

  signals:
    void changed();

  private:
    QString label_;
    widgets::GlyphPtr glyph_;
    double fill_ = 0;
    QColor color_ = Qt::black;
};

// The start-up error's texts and its copy action.
class InitErrorObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString error MEMBER error_ CONSTANT)
    Q_PROPERTY(QString stack MEMBER stack_ CONSTANT)

  public:
    InitErrorObject(QString error, QString stack, QObject* parent)
        : QObject(parent), error_(std::move(error)), stack_(std::move(stack)) {}
    Q_INVOKABLE void copyToClipboard() const {
        QGuiApplication::clipboard()->setText(
            QString::fromStdString(initErrorReport(error_.toStdString(), stack_.toStdString())));
    }

  private:
    QString error_, stack_;
};

// The dialogs service over the shell's root: each request goes to a function of App.qml and its
// answer comes back through `answer`. Before the shell stands it only logs, as the default does.
class ShellDialogs : public QObject, public state::Dialogs {
    Q_OBJECT

  public:
    void attach(QObject* root) { root_ = root; }
    void showNotifier(const std::string& text, enums::MessageLevel level) override {
        commonPrint.log("notice (" + std::string(enums::NameOf(level)) + "): " + text);
        if (!root_) return;
        QMetaObject::invokeMethod(root_, "showNotice", Q_ARG(QVariant, QString::fromStdString(text)),
                                  Q_ARG(QVariant, QString::fromLatin1(enums::NameOf(level).data())));
    }
    state::Deferred<bool> showMessage(const std::string& text, const std::string& title) override {
        return ask("showMessage", QString::fromStdString(text), QString::fromStdString(title));
    }
    state::Deferred<bool> showDisclaimer() override { return ask("showDisclaimer", {}, {}); }

    // The dialog's answer; nothing (a dismissed dialog) counts as false.
    Q_INVOKABLE void answer(int id, const QVariant& result) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        auto d = it->second;
        pending_.erase(it);
        d.complete(result.isValid() && result.toBool());
    }

  private:
    state::Deferred<bool> ask(const char* function, const QString& text, const QString& title) {
        if (!root_) {
            commonPrint.log(std::string("dialog ") + function + " without a shell: " + text.toStdString());
            return state::Deferred<bool>::ready(false);
        }
        const int id = ++next_;
        state::Deferred<bool> out;
        pending_.emplace(id, out);
        QMetaObject::invokeMethod(root_, function, Q_ARG(QVariant, id), Q_ARG(QVariant, text),
                                  Q_ARG(QVariant, title));
        return out;
    }
    QObject* root_ = nullptr;
    int next_ = 0;
    std::map<int, state::Deferred<bool>> pending_;
};

QQuickWindow* MainWindow() {
    auto* app = QCoreApplication::instance();
    return app ? qobject_cast<QQuickWindow*>(app->property("zvMainWindow").value<QObject*>()) : nullptr;
}

widgets::theme::ThemeObject& AppThemeObject() {
    static auto* t = new widgets::theme::ThemeObject;
    return *t;
}

// The app theme follows the theme settings, the system's brightness and its dynamic colour, as
// the theme screen's own follower does, for the run.
void FollowTheme(p::Container& c) {
    static auto* follower = new views::config::AppThemeFollower(c);
    follower->setTheme(&AppThemeObject());
}

// The catalog follows the settings' locale; a locale it does not know reads as the system's.
void FollowLocale(p::Container& c) {
    static p::Subscription locale;
    locale = c.listen<models::AppSettingProps>(
        p::appSettingProvider,
        [](const std::optional<models::AppSettingProps>& before, const models::AppSettingProps& now) {
            if (before && before->locale == now.locale) return;
            const auto l = l10n::getLocaleForString(now.locale);
            l10n::AppLocalizations::load(l10n::resolveLocale(l ? *l : l10n::systemLocale()));
        },
        true);
}

ShellDialogs& Dialogs() {
    static ShellDialogs* d = [] {
        auto owned = std::make_unique<ShellDialogs>();
        ShellDialogs* raw = owned.get();
        state::setDialogs(std::move(owned));
        return raw;
    }();
    return *d;
}

QQmlEngine* Engine(QQuickWindow* window) {
    static QQmlEngine* engine = nullptr;
    if (!engine) {
        registerPagesQml();
        engine = new QQmlEngine(window);
    }
    return engine;
}

// Puts the root item made from `url` into the window, in place of what was there.
QQuickItem* Mount(QQuickWindow* window, QQmlContext* context, const QUrl& url) {
    QQmlComponent component(context->engine(), url);
    QObject* object = component.create(context);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        commonPrint.log(
            "cannot load " + url.toString().toStdString() + ": " + component.errorString().toStdString(),
            enums::LogLevel::error);
        delete object;
        return nullptr;
    }
    for (QQuickItem* old : window->contentItem()->childItems()) old->deleteLater();
    item->setParentItem(window->contentItem());
    item->setParent(window->contentItem());
    return item;
}

}  // namespace

void registerPagesQml() {
    static bool done = false;
    if (done) return;
    done = true;
    l10n::registerQmlSingleton();
    widgets::registerWidgetsQml();
    widgets::theme::registerQmlTypes(&AppThemeObject());
    AppThemeObject().followPlatformAnimations();
    widgets::sheets::registerQmlTypes();
    views::config::registerQmlTypes();
    views::about::registerQmlTypes();
    views::whitelist::registerQmlTypes();
    views::activity::registerQmlTypes();
    views::dashboard::registerQmlTypes();
    views::proxies::registerQmlTypes();
    views::connection::registerQmlTypes();
    views::tools::registerQmlTypes();
    qmlRegisterType<DestinationGlyphItem>("ZelkVarnel.Pages", 1, 0, "DestinationGlyph");
    qmlRegisterType<StatusMessagesModel>("ZelkVarnel.Pages", 1, 0, "StatusMessagesModel");
    views::logs::registerQmlTypes();
    views::editor::registerQmlTypes();
    views::scripts::registerQmlTypes();
    views::rules::registerQmlTypes();
    views::profiles::registerQmlTypes();
}

bool runShell(std::function<void()> firstFrame) {
    QQuickWindow* window = MainWindow();
    p::Container* container = p::actions::appContainer();
    if (!window || !container) return false;
    p::setNavigation(Navigation::instance());
    FollowTheme(*container);
    FollowLocale(*container);
    QQmlEngine* engine = Engine(window);
    auto* context = new QQmlContext(engine, window);
    auto* shell = new ShellObject(*container, window);
    auto* registry = new p::qml::Registry(*container, window);
    context->setContextProperty("zvShell", shell);
    context->setContextProperty("zvState", registry);
    context->setContextProperty("zvDialogs", &Dialogs());
    // The window's events, and the caption's close, go through the shell's close handling.
    context->setContextProperty("zvCaption", manager::bindWindowManager(
                                                 *container, [shell] { shell->handleClose(); }, window));
    // The screens' stores over the app's state, one each for the run.
    context->setContextProperty("zvLogSource", new views::logs::ContainerLogSource(*container, window));
    context->setContextProperty("zvScriptStore",
                                new views::scripts::ContainerScriptStore(*container, window));
    context->setContextProperty("zvRuleStore", new views::rules::ContainerRuleStore(*container, window));
    // The firewall page drives the app's schedulers once the app manager made them.
    p::followAppWhitelistSchedulers(
        [](p::WhitelistSchedulers s) { views::whitelist::WhitelistRuns::instance().attach(s.zelk, s.mosk); });
    QQuickItem* root = Mount(window, context, QUrl("qrc:/pages/App.qml"));
    if (!root) return false;
    context->setContextProperty("zvApp", root);
    Dialogs().attach(root);
    // A hidden window draws no frame: its first frame is the next turn of the loop, after the
    // tree has been built.
    if (window->isExposed()) {
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [firstFrame = std::move(firstFrame)] { firstFrame(); }, Qt::SingleShotConnection);
        window->update();
    } else {
        QMetaObject::invokeMethod(window, std::move(firstFrame), Qt::QueuedConnection);
    }
    return true;
}

void showInitErrorScreen(const std::string& error, const std::string& stack) {
    commonPrint.log("Init Failed: " + error + " stack: " + stack, enums::LogLevel::error);
    QQuickWindow* window = MainWindow();
    if (!window) return;
    // Always English, whatever start-up got to.
    l10n::AppLocalizations::load(l10n::Locale("en"));
    QQmlEngine* engine = Engine(window);
    auto* context = new QQmlContext(engine, window);
    context->setContextProperty("zvInitError", new InitErrorObject(QString::fromStdString(error),
                                                                   QString::fromStdString(stack), window));
    if (!Mount(window, context, QUrl("qrc:/pages/InitErrorApp.qml"))) return;
    system::window().showInitFailure();
}

}  // namespace app::pages

#include "views.moc"
