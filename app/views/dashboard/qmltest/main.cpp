// Qt Quick Test runner for the dashboard over a state container of the test's own, with an
// object through which the tests set the state the cards show.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/state/global_state.h"
#include "app/state/test_dialogs.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/dashboard/view_models.h"
#include "app/views/whitelist/view_models.h"

namespace {

namespace p = app::providers;
namespace m = app::models;

// Each setter flushes before it returns, so the next line of a QML test already sees the effect.
// The getters read the providers directly, which lets a test operate a card and then check what it
// stored.
class TestState : public QObject {
    Q_OBJECT

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    Q_INVOKABLE void addTraffic(double up, double down) {
        c_.notifier<p::Traffics>(p::trafficsProvider)->addTraffic(m::Traffic{.up = up, .down = down});
        c_.flush();
    }
    Q_INVOKABLE void setLocalIp(const QString& ip) {
        c_.notifier<p::LocalIp>(p::localIpProvider)->setState(ip.toStdString());
        c_.flush();
    }
    // The name must be one of CoreStatus, such as "connected", because the parsed value is
    // dereferenced without a check.
    Q_INVOKABLE void setCoreStatus(const QString& s) {
        c_.notifier<p::CoreStatusNotifier>(p::coreStatusProvider)
            ->setState(*app::enums::FromName<m::CoreStatus>(s.toStdString()));
        c_.flush();
    }
    Q_INVOKABLE void setDetection(bool loading, const QString& ip) {
        m::NetworkDetectionState d;
        d.isLoading = loading;
        // An empty address leaves ipInfo unset: with loading false that is a failed check, with
        // loading true one still under way.
        if (!ip.isEmpty()) d.ipInfo = m::IpInfo{.ip = ip.toStdString(), .countryCode = "us"};
        c_.notifier<p::NetworkDetection>(p::networkDetectionProvider)->setState(d);
        c_.flush();
    }
    Q_INVOKABLE QString mode() const {
        return QString::fromLatin1(app::enums::NameOf(c_.read(p::patchVarnelConfigProvider).mode).data());
    }
    Q_INVOKABLE bool tun() const { return c_.read(p::patchVarnelConfigProvider).tun.enable; }
    Q_INVOKABLE bool systemProxy() const { return c_.read(p::networkSettingProvider).systemProxy; }
    Q_INVOKABLE bool allowLan() const { return c_.read(p::patchVarnelConfigProvider).allowLan; }
    Q_INVOKABLE QString page() const {
        return QString::fromLatin1(app::enums::NameOf(c_.read(p::currentPageLabelProvider)).data());
    }
    // For changes a test causes through the cards themselves, which no setter here has flushed.
    Q_INVOKABLE void flush() { c_.flush(); }
    Q_INVOKABLE int dialogs() const { return static_cast<int>(shown.size()); }
    // Handed to the TestDialogs that Setup installs; dialogs() counts its entries.
    std::vector<app::state::TestDialogs::Shown> shown;

  private:
    // Held by reference, so the container must outlive this object.
    p::Container& c_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&RegisterTypes) {}
    // Static because the base constructor takes it as a plain function pointer, before this object
    // is complete.
    static void RegisterTypes() {
        app::views::dashboard::registerQmlTypes();
        app::views::whitelist::registerQmlTypes();
    }

  protected:
    // Each call builds a container with default state. The steps depend on one another: the
    // container must be in place before QML creates models that look it up, and state_ must exist
    // before the dialogs and the context property that use it.
    void setUpEngine(QQmlEngine* engine) override {
        auto overrides = p::buildAppStateOverrides(m::AppState{});
        for (auto& o : p::buildConfigOverrides(m::Config::defaults())) overrides.push_back(std::move(o));
        container_ = std::make_unique<p::Container>(std::move(overrides));
        app::views::config::setViewContainer(container_.get());
        // No saved card order is loaded, so the tests do not depend on an earlier run.
        app::views::dashboard::setOrderStore([] { return nullptr; });
        state_ = std::make_unique<TestState>(*container_);
        app::state::setDialogs(std::make_unique<app::state::TestDialogs>(state_->shown, false));
        // The engine does not take ownership of a context property's object; state_ keeps it
        // alive.
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    // Declared before state_ so that it is destroyed after it, as state_ refers to the container.
    std::unique_ptr<p::Container> container_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_dashboard_qml, Setup)

#include "main.moc"
