// Qt Quick Test runner for the connections and requests pages over a state container of the
// test's own; `testState` fills the requests ring.
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/views/common/views_qml.h"
#include "app/views/config/view_models.h"
#include "app/views/connection/view_models.h"

namespace {

namespace p = app::providers;
namespace m = app::models;

class TestState : public QObject {
    Q_OBJECT

  public:
    explicit TestState(p::Container& c) : c_(c) {}
    // `n` requests "r<first>".. with the process `process` and a chain through `proxy`.
    Q_INVOKABLE void addRequests(int first, int n, const QString& process, const QString& proxy) {
        auto ring = c_.notifier<p::Requests>(p::requestsProvider);
        for (int i = first; i < first + n; ++i) {
            m::TrackerInfo t;
            t.id = "r" + std::to_string(i);
            t.start = m::DateTime::fromMicros(1'700'000'000'000'000LL + i * 1'000'000LL, true);
            t.metadata.network = "tcp";
            t.metadata.host = "host" + std::to_string(i) + ".test";
            t.metadata.destinationPort = "443";
            t.metadata.process = process.toStdString();
            t.chains = {proxy.toStdString()};
            t.upload = i;
            t.download = 2 * i;
            ring->addRequest(t);
        }
        c_.flush();
    }

  private:
    p::Container& c_;
};

class Setup : public app::views::ViewsQuickTestSetup {
    Q_OBJECT

  public:
    Setup() : ViewsQuickTestSetup(&app::views::connection::registerQmlTypes) {}

  protected:
    void setUpEngine(QQmlEngine* engine) override {
        auto overrides = p::buildAppStateOverrides(m::AppState{});
        for (auto& o : p::buildConfigOverrides(m::Config::defaults())) overrides.push_back(std::move(o));
        // No core: the pages' polls answer at once instead of waiting out the process's controller.
        overrides.push_back(p::OverrideWithValue(p::actions::coreHandlerProvider, p::actions::CoreHandle{}));
        container_ = std::make_unique<p::Container>(std::move(overrides));
        app::views::config::setViewContainer(container_.get());
        state_ = std::make_unique<TestState>(*container_);
        engine->rootContext()->setContextProperty("testState", state_.get());
    }

  private:
    std::unique_ptr<p::Container> container_;
    std::unique_ptr<TestState> state_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(app_views_connection_qml, Setup)

#include "main.moc"
