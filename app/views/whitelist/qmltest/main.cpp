// Qt Quick Test runner for the whitelist page: the kit, the catalogs, and a state container of
// the test's own (a Zelk token and a Mosk link stored, no schedulers) behind its view-model.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/state/test_dialogs.h"
#include "app/views/config/view_models.h"
#include "app/views/whitelist/view_models.h"

namespace {

namespace m = app::models;
namespace p = app::providers;

class TestState : public QObject {
    Q_OBJECT

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    Q_INVOKABLE void reset() {
        m::ZelkFirewallProps props;
        props.enable = true;
        m::ZelkTokenEntry zelk, mosk;
        zelk.token = "zelkf_home0123456789";
        zelk.name = "Home";
        mosk.token = "token_office0123456";
        props.tokenEntries = {zelk};
        props.moskEntries = {mosk};
        c_.notifier<p::ZelkFirewallSetting>(p::zelkFirewallSettingProvider)->setState(props);
        c_.flush();
    }
    // The stored settings as JSON text.
    Q_INVOKABLE QString settings() {
        c_.flush();
        return QString::fromStdString(c_.read(p::zelkFirewallSettingProvider).toJson().dump());
    }

  private:
    p::Container& c_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&app::views::whitelist::registerQmlTypes) {}

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        container_ = std::make_unique<p::Container>(p::buildConfigOverrides(m::Config::defaults()));
        keep_ = container_->listenAny(p::zelkFirewallSettingProvider.key, [] {});
        app::views::config::setViewContainer(container_.get());
        app::state::setDialogs(std::make_unique<app::state::TestDialogs>(shown_));
        state_ = std::make_unique<TestState>(*container_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::unique_ptr<p::Container> container_;
    p::Subscription keep_;
    std::vector<app::state::TestDialogs::Shown> shown_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_whitelist_qml, Setup)

#include "main.moc"
