#include "app/core/desktop/launcher.h"

#include <QProcess>
#include <QStringDecoder>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/core/desktop/helper_client.h"
#include "app/enum/errors.h"

namespace app::core::desktop {

using common::commonPrint;
using enums::LogLevel;

std::string_view NameOf(CoreProcessOwner o) { return o == CoreProcessOwner::direct ? "direct" : "helper"; }

namespace {

// Fields after the command name of /proc/<pid>/stat: the state first, the start time 20th.
std::optional<std::pair<char, std::uint64_t>> ReadStat(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    fields >> state;
    std::string skip;
    for (int i = 0; i < 18 && fields >> skip; ++i) {
    }
    std::uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return std::make_pair(state, start);
}

// The error number behind a failed start: Qt reports the exec's failure as text only.
std::int64_t StartErrno(const QString& text, const std::filesystem::path& program) {
    for (int n = 1; n < 256; ++n) {
        const char* s = std::strerror(n);
        if (s && text.endsWith(QString::fromUtf8(s))) return n;
    }
    if (::access(program.c_str(), X_OK) != 0) return errno;
    return 0;
}

class DirectCoreLease : public CoreProcessLease, public std::enable_shared_from_this<DirectCoreLease> {
  public:
    DirectCoreLease(std::string sessionId, QProcess* process, Clock& clock, common::Duration exitWait)
        : sessionId_(std::move(sessionId)),
          process_(process),
          pid_(process->processId()),
          clock_(clock),
          exitWait_(exitWait) {}
    ~DirectCoreLease() override {
        QObject::disconnect(process_, nullptr, nullptr, nullptr);
        // A lease given up while its core runs still ends it: no orphan core.
        if (process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(1000);
        }
        process_->deleteLater();
    }
    const std::string& sessionId() const override { return sessionId_; }
    std::int64_t pid() const override { return pid_; }
    CoreProcessOwner owner() const override { return CoreProcessOwner::direct; }

    Deferred<CoreProcessStopResult> stop() override {
        if (stopping_) return *stopping_;
        auto d = _stop();
        stopping_ = d;
        std::weak_ptr<DirectCoreLease> weak = weak_from_this();
        d.onDone([weak, d] {
            auto self = weak.lock();
            if (self && !d.failedAlready() && !d.get().exitConfirmed) self->stopping_.reset();
        });
        return d;
    }

    void exited() { exited_.complete(); }

  private:
    Deferred<CoreProcessStopResult> _stop() {
        bool delivered = false;
        // The child is not reaped before `exited_`, so its id is still its own here.
        if (!exited_.done()) delivered = ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
        Deferred<CoreProcessStopResult> out;
        common::WithTimeout(exited_, clock_, exitWait_, "Core did not exit")
            .onSettled([out, delivered](std::exception_ptr e) mutable {
                out.complete(CoreProcessStopResult{delivered, !e});
            });
        return out;
    }

    std::string sessionId_;
    QProcess* process_;
    std::int64_t pid_;
    Clock& clock_;
    common::Duration exitWait_;
    Deferred<void> exited_;
    std::optional<Deferred<CoreProcessStopResult>> stopping_;
};

class HelperCoreLease : public CoreProcessLease {
  public:
    HelperCoreLease(std::string sessionId, std::int64_t pid, HelperClient& client, ProcessProbe probe,
                    Clock& clock)
        : sessionId_(std::move(sessionId)),
          process_{pid, processStartTime(pid)},
          client_(client),
          probe_(std::move(probe)),
          clock_(clock) {}
    const std::string& sessionId() const override { return sessionId_; }
    std::int64_t pid() const override { return process_.pid; }
    CoreProcessOwner owner() const override { return CoreProcessOwner::helper; }

    Deferred<CoreProcessStopResult> stop() override {
        if (stopping_ && !stopping_->failedAlready()) return *stopping_;
        stopping_ = common::Start(_stop());
        return *stopping_;
    }

  private:
    QCoro::Task<CoreProcessStopResult> _stop() {
        // Copies: the lease may go while the request runs.
        const std::string sessionId = sessionId_;
        const ProcessIdentity process = process_;
        const ProcessProbe probe = probe_;
        Clock& clock = clock_;
        std::exception_ptr unreachable;
        try {
            const HelperStopResponse r = co_await client_.stop(sessionId);
            co_return CoreProcessStopResult{r.stopped, true};
        } catch (const HelperException& e) {
            if (e.code() != "transportError") throw;
            unreachable = std::current_exception();
        }
        // A helper that died takes its cores with it, but a core may still be on its way out when
        // the helper is found gone: it is given a while before the lease stays unconfirmed.
        const common::Stopwatch waited(clock);
        while (probe(process)) {
            if (waited.elapsed() >= HelperLauncher::kExitWait) std::rethrow_exception(unreachable);
            co_await common::Sleep(clock, HelperLauncher::kProbeInterval);
        }
        commonPrint.log("Helper is unreachable and Core " + std::to_string(process.pid) +
                            " has already exited; session " + sessionId + " is released",
                        LogLevel::warning);
        co_return CoreProcessStopResult{false, true};
    }

    std::string sessionId_;
    ProcessIdentity process_;
    HelperClient& client_;
    ProcessProbe probe_;
    Clock& clock_;
    std::optional<Deferred<CoreProcessStopResult>> stopping_;
};

QCoro::Task<LeasePtr> HelperStart(HelperClient& client, ProcessProbe probe, Clock& clock,
                                  std::string address, std::string sessionId) {
    std::exception_ptr failure;
    try {
        const HelperStartResponse r = co_await client.start(address, sessionId);
        co_return std::make_shared<HelperCoreLease>(r.sessionId, r.pid, client, std::move(probe), clock);
    } catch (...) {
        failure = std::current_exception();
    }
    // The helper must not keep a half-started session.
    try {
        co_await client.stop(sessionId);
    } catch (const std::exception& e) {
        commonPrint.log("Failed to release Helper session " + sessionId +
                            " after a start failure: " + common::compactError(e),
                        LogLevel::warning);
    }
    std::rethrow_exception(failure);
}

QCoro::Task<LeasePtr> FallbackStart(LauncherPtr helper, LauncherPtr direct, std::string address,
                                    std::string sessionId) {
    std::string reason;
    try {
        co_return co_await helper->start(address, sessionId);
    } catch (const HelperException& e) {
        if (e.code() != "coreVerificationFailed" && e.code() != "processLaunchFailed") throw;
        reason = e.what();
    }
    commonPrint.log("Helper could not start the Core (" + reason + "); falling back to direct Core",
                    LogLevel::warning);
    co_return co_await direct->start(address, sessionId);
}

}  // namespace

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = ReadStat(pid);
    if (!stat || stat->first == 'Z' || stat->first == 'X') return std::nullopt;
    return stat->second;
}

bool isProcessAlive(const ProcessIdentity& process) {
    if (process.pid <= 0 || process.pid > INT32_MAX) return false;
    if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno == ESRCH) return false;
    // It exists (perhaps not ours to signal); a zombie or another process under a reused id is gone.
    auto stat = ReadStat(process.pid);
    if (!stat) return true;
    if (stat->first == 'Z' || stat->first == 'X') return false;
    return !process.startTime || *process.startTime == stat->second;
}

DirectCoreLauncher::DirectCoreLauncher(std::function<std::filesystem::path()> corePath, Clock& clock,
                                       common::Duration exitWait)
    : corePath_(std::move(corePath)), clock_(clock), exitWait_(exitWait) {}

Deferred<LeasePtr> DirectCoreLauncher::start(const std::string& address, const std::string& sessionId) {
    Deferred<LeasePtr> out;
    const std::filesystem::path program = corePath_();
    auto* process = new QProcess;
    process->setProgram(QString::fromStdString(program.string()));
    process->setArguments({QString::fromStdString(address)});
    process->setStandardOutputFile(QProcess::nullDevice());
    auto decoder = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
    QObject::connect(process, &QProcess::readyReadStandardError, [process, decoder] {
        const QByteArray chunk = process->readAllStandardError();
        const QString text = decoder->decode(chunk);
        if (decoder->hasError()) {
            *decoder = QStringDecoder(QStringDecoder::Utf8);
            commonPrint.log("Core standard error is not UTF-8", LogLevel::warning);
            return;
        }
        if (!text.isEmpty()) commonPrint.log(text.toStdString(), LogLevel::warning);
    });
    auto lease = std::make_shared<std::weak_ptr<DirectCoreLease>>();
    auto exited = std::make_shared<bool>(false);
    QObject::connect(process, &QProcess::started,
                     [process, out, sessionId, lease, clock = &clock_, wait = exitWait_]() mutable {
                         auto l = std::make_shared<DirectCoreLease>(sessionId, process, *clock, wait);
                         *lease = l;
                         out.complete(std::move(l));
                     });
    QObject::connect(process, &QProcess::finished, [lease, exited] {
        *exited = true;
        if (auto l = lease->lock()) l->exited();
    });
    QObject::connect(process, &QProcess::errorOccurred,
                     [process, out, program](QProcess::ProcessError e) mutable {
                         if (e != QProcess::FailedToStart) return;
                         const QString text = process->errorString();
                         out.fail(std::make_exception_ptr(enums::ProcessStartError(
                             "Unable to start the Core " + program.string() + ": " + text.toStdString(),
                             StartErrno(text, program))));
                         process->deleteLater();
                     });
    process->start();
    return out;
}

HelperLauncher::HelperLauncher(HelperClient& client, ProcessProbe probe, Clock& clock)
    : client_(client), probe_(std::move(probe)), clock_(clock) {}

Deferred<LeasePtr> HelperLauncher::start(const std::string& address, const std::string& sessionId) {
    return common::Start(HelperStart(client_, probe_, clock_, address, sessionId));
}

FallbackCoreLauncher::FallbackCoreLauncher(LauncherPtr helper, LauncherPtr direct)
    : helper_(std::move(helper)), direct_(std::move(direct)) {}

Deferred<LeasePtr> FallbackCoreLauncher::start(const std::string& address, const std::string& sessionId) {
    return common::Start(FallbackStart(helper_, direct_, address, sessionId));
}

HelperLauncherResolver::HelperLauncherResolver(LauncherPtr direct, LauncherPtr helper, Readiness readiness)
    : direct_(std::move(direct)), helper_(std::move(helper)), readiness_(std::move(readiness)) {}

Deferred<LauncherPtr> HelperLauncherResolver::resolve() {
    Deferred<LauncherPtr> out;
    auto check = readiness_();
    check.onDone([check, out, direct = direct_, helper = helper_]() mutable {
        if (!check.failedAlready() && check.get() == HelperReadiness::ready) {
            out.complete(std::make_shared<FallbackCoreLauncher>(helper, direct));
        } else {
            out.complete(direct);
        }
    });
    return out;
}

}  // namespace app::core::desktop
