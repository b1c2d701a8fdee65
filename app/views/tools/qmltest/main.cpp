// Qt Quick Test runner for the tools screens: the kit, the catalogs, and a state container of the
// test's own (the default settings, no core, no server) behind every view-model the pages make.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/tools/view_models.h"

namespace {

namespace p = app::providers;

// `testState.reset()` puts the default settings back between test functions; the getters read
// what the pages wrote.
class TestState : public QObject {
    Q_OBJECT

  public:
    // The account's provider is dropped while nobody listens; the test's writes must stay.
    explicit TestState(p::Container& c) : c_(c), keep_(c.listenAny(p::davSettingProvider.key, [] {})) {}
    Q_INVOKABLE void reset() {
        const auto& d = app::models::Config::defaults();
        c_.notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)->setState(d.patchVarnelConfig);
        c_.notifier<p::AppSetting>(p::appSettingProvider)->setState(d.appSettingProps);
        c_.notifier<p::DavSetting>(p::davSettingProvider)->setState(d.davProps);
        c_.flush();
    }
    Q_INVOKABLE void bindDav() {
        c_.notifier<p::DavSetting>(p::davSettingProvider)
            ->setState(app::models::DAVProps{"http://127.0.0.1:9/dav/", "alice", "pw", "mine.zip"});
        c_.flush();
    }
    Q_INVOKABLE QVariant dav() const {
        const auto d = c_.read(p::davSettingProvider);
        if (!d) return {};
        return QVariantMap{{"uri", QString::fromStdString(d->uri)},
                           {"user", QString::fromStdString(d->user)},
                           {"password", QString::fromStdString(d->password)},
                           {"fileName", QString::fromStdString(d->fileName)}};
    }
    Q_INVOKABLE int interval() const {
        return static_cast<int>(c_.read(p::patchVarnelConfigProvider).geoUpdateInterval);
    }
    Q_INVOKABLE QString url(const QString& name) const {
        const auto r = app::enums::FromName<app::models::GeoResource>(name.toStdString());
        const std::string* u = r ? c_.read(p::patchVarnelConfigProvider).geoXUrl.find(*r) : nullptr;
        return u ? QString::fromStdString(*u) : QString();
    }
    Q_INVOKABLE QString strategy() const {
        return QString::fromStdString(std::string(app::enums::NameOf(c_.read(p::appSettingProvider).restoreStrategy)));
    }
    Q_INVOKABLE void flush() { c_.flush(); }

  private:
    p::Container& c_;
    p::Subscription keep_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        app::views::config::registerQmlTypes();
        app::views::tools::registerQmlTypes();
        container_ = std::make_unique<p::Container>(p::buildConfigOverrides(app::models::Config::defaults()));
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::unique_ptr<p::Container> container_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_tools_qml, Setup)

#include "main.moc"
