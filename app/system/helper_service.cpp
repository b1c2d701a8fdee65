#include "app/system/helper_service.h"

#include <QObject>
#include <QProcess>

#include <unistd.h>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/common/paths.h"

namespace app::system {

namespace {
using namespace std::chrono_literals;
constexpr auto kWaitBudget = 6s;
constexpr int kMaxProbes = 6;


QCoro::Task<bool> waitTask(HelperAuthorization auth) {
    common::Stopwatch watch(*auth.clock);
    for (int probe = 1;; ++probe) {
        auto remaining = kWaitBudget - watch.elapsed();
        if (remaining <= common::Duration::zero()) co_return false;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
        if (co_await auth.readiness(limit, false) == HelperReadiness::ready) co_return true;
        remaining = kWaitBudget - watch.elapsed();
        if (remaining <= common::Duration::zero() || probe == kMaxProbes) co_return false;
        co_await common::Sleep(*auth.clock, std::min<common::Duration>(remaining, 1s));
    }
}

QCoro::Task<enums::AuthorizeCode> registerTask(HelperAuthorization auth) {
    using enums::AuthorizeCode;
    using enums::LogLevel;
    const HelperReadiness readiness = co_await auth.readiness(std::nullopt, true);
    if (readiness == HelperReadiness::manifestMissing) {
        common::commonPrint.log(
            "Core manifest is missing or invalid; Helper service unavailable, falling back to direct Core",
            LogLevel::warning);
        if (auth.notifyCorrupt) auth.notifyCorrupt();
        co_return AuthorizeCode::error;
    }
    if (readiness == HelperReadiness::ready) {
        common::commonPrint.log("helper service is ready");
        co_return AuthorizeCode::none;
    }
    common::commonPrint.log("helper service is unavailable, requesting elevated installation",
                            LogLevel::warning);
    if (!co_await auth.installer()) {
        common::commonPrint.log("failed to launch elevated helper installation", LogLevel::error);
        co_return AuthorizeCode::error;
    }
    if (co_await _waitForHelperService(auth)) {
        common::commonPrint.log("helper service installation completed");
        co_return AuthorizeCode::success;
    }
    common::commonPrint.log("helper service did not become ready after installation", LogLevel::error);
    co_return AuthorizeCode::error;
}
}  // namespace

common::Deferred<bool> _waitForHelperService(HelperAuthorization auth) {
    return common::Start(waitTask(std::move(auth)));
}

common::Deferred<enums::AuthorizeCode> registerHelperService(HelperAuthorization auth) {
    return common::Start(registerTask(std::move(auth)));
}

Windows::Windows() {
    runas = [](const std::string& file, const std::string& parameters) {
        // Root starts it directly; anyone else through the desktop's elevation prompt, which
        // answers 126 when the user refuses and 127 when not authorised.
        QStringList args;
        QString program = QString::fromStdString(file);
        if (::geteuid() != 0) {
            args << program;
            program = QStringLiteral("pkexec");
        }
        if (!parameters.empty()) args << QString::fromStdString(parameters);
        common::Deferred<bool> done;
        auto* p = new QProcess;
        auto finish = [p, done, file, parameters](int code) mutable {
            common::commonPrint.log(
                "windows runas: " + file + " " + parameters + " resultCode:" + std::to_string(code),
                enums::LogLevel::warning);
            p->deleteLater();
            done.complete(code == 0);
        };
        QObject::connect(p, &QProcess::finished, p,
                         [p, finish](int code, QProcess::ExitStatus status) mutable {
                             finish(status == QProcess::NormalExit ? code : -1);
                         });
        QObject::connect(p, &QProcess::errorOccurred, p, [finish](QProcess::ProcessError e) mutable {
            if (e == QProcess::FailedToStart) finish(-1);
        });
        p->start(program, args);
        return done;
    };
}

common::Deferred<bool> Windows::registerService() {
    return runas(common::appPath().helperPath().string(), "install");
}

Windows& windows() {
    static Windows instance;
    return instance;
}

HelperAuthorization helperAuthorization(core::desktop::HelperClient& client, Windows& elevator,
                                        std::function<void()> notifyCorrupt) {
    HelperAuthorization auth;
    auth.readiness = [&client](std::optional<std::chrono::milliseconds> limit, bool logFailure) {
        return client.readiness(limit, logFailure);
    };
    // The helper whose ping the client takes as ready, so the installed one is the one it asks.
    auth.installer = [&client, &elevator] { return elevator.runas(client.helperPath().string(), "install"); };
    auth.notifyCorrupt = std::move(notifyCorrupt);
    return auth;
}

}  // namespace app::system
