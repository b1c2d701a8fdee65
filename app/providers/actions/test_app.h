#pragma once

// For the actions' tests: a fresh home directory per test process, the real core behind the app's
// own core service (started directly, no helper), and a state container over a test database
// with the controller of that core.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/common/paths.h"
#include "app/common/qt_test_support.h"
#include "app/core/core_controller.h"
#include "app/core/core_service.h"
#include "app/core/desktop/helper_client.h"
#include "app/core/desktop/launcher.h"
#include "app/packages/native_api/native_lib.h"
#include "app/providers/actions/actions.h"
#include "app/providers/test_support.h"
#include "app/state/test_dialogs.h"
#include "tests/support/core_client.h"
#include "tests/support/ports.h"

namespace app::providers::actions::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set before the path service is first asked: each test runs in a process of its own.
inline const fs::path& TestHome() {
    static const fs::path home = [] {
        char tmpl[] = "/tmp/zv-actions-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        // Gone with the process; kept in a plain buffer, which outlives every destructor.
        static char saved[sizeof tmpl];
        std::memcpy(saved, tmpl, sizeof tmpl);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(saved, ec);
        });
        return dir;
    }();
    return home;
}

// The app's core service over the real core, as the product wires it but with patient time-outs.
struct RealCore {
    std::string pipe = tests::support::CoreClient::NewPipeAddress();
    core::desktop::HelperClient helper;
    core::CoreEventManager events;
    std::unique_ptr<core::CoreService> service;
    std::unique_ptr<core::CoreController> controller;

    static core::desktop::HelperClient::Options NoHelper() {
        core::desktop::HelperClient::Options o;
        o.port = tests::support::FreePort();
        o.timeouts = {60s, 60s, 60s, 60s};
        o.helperPath = "/nonexistent/helper";
        return o;
    }

    RealCore() : helper(NoHelper()) {
        common::TestApp();
        TestHome();
        if (!native_api::NativeLib::instance().initialised()) {
            common::Await(
                native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash()));
        }
        auto direct = std::make_shared<core::desktop::DirectCoreLauncher>(
            [] { return fs::path(ZV_CORE_BINARY); }, common::systemClock(), 120s);
        auto viaHelper = std::make_shared<core::desktop::HelperLauncher>(helper);
        auto resolver = std::make_shared<core::desktop::HelperLauncherResolver>(
            direct, viaHelper, [this] { return helper.readiness(); });
        core::desktop::DesktopCoreLifecycle::Options options;
        options.pipeName = pipe;
        options.transports = [p = pipe] { return core::desktop::IPCCoreTransport::create(p); };
        options.resolver = resolver;
        options.timeouts = {120s, 120s};
        service = std::make_unique<core::CoreService>(core::desktop::DesktopCoreLifecycle::create(std::move(options)),
                                                      events);
        controller = std::make_unique<core::CoreController>(*service);
    }
    ~RealCore() {
        auto closing = service->close();
        common::SpinUntil([&] { return closing.done(); });
        service.reset();
        // The launcher's processes go by deleteLater, which a test's own loop never reaches.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// The container as start-up builds it, with `config` as the stored settings.
// The settings' defaults with the mixed port `mixed` and the DNS listener on a free loopback
// port, so that cores of tests run side by side.
inline models::Config ConfigWithPort(std::uint16_t mixed) {
    models::Config config;
    const auto& patch = config.patchVarnelConfig;
    const std::string dns = "127.0.0.1:" + std::to_string(tests::support::FreePort());
    config.patchVarnelConfig = patch.copyWith({.mixedPort = mixed, .dns = patch.dns.copyWith({.listen = dns})});
    return config;
}

struct TestState {
    std::vector<state::TestDialogs::Shown> shown;
    providers::testing::TestDatabase db;
    std::unique_ptr<Container> c;

    TestState(core::CoreController* controller, models::Config config, common::Clock* clock = nullptr) {
        TestHome();
        state::resetGlobalState();
        state::setDialogs(std::make_unique<state::TestDialogs>(shown));
        std::vector<Override> overrides = buildAppStateOverrides(models::AppState{});
        for (auto& o : buildConfigOverrides(config)) overrides.push_back(std::move(o));
        overrides.push_back(OverrideWithValue(coreHandlerProvider, CoreHandle{controller}));
        c = std::make_unique<Container>(std::move(overrides), clock);
        // As in the app: the store action holds the settings.
        c->notifier<StoreAction>(storeActionProvider);
    }
    ~TestState() { c.reset(); }

    template <class N, class T>
    std::shared_ptr<N> get(const Provider<T>& p) {
        return c->notifier<N>(p);
    }
    // Runs the loop, the database's deliveries and the container until the result is there.
    template <class T>
    T wait(Deferred<T> d) {
        EXPECT_TRUE(db.until(*c, [&] { return d.done(); }));
        return d.get();
    }
    template <class F>
    bool until(F done) {
        return db.until(*c, done);
    }
    bool noticed(const std::string& text) const {
        for (const auto& s : shown) {
            if (s.text == text) return true;
        }
        return false;
    }
};

}  // namespace app::providers::actions::testing
