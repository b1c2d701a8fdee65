// Dashboard storage in the cache file, restarting the core's executable, and the core, UI and
// geodata updates.

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/log/log.h"

extern char** environ;

namespace core::route {

namespace {

std::atomic<updater::CoreUpdater*> coreUpdaterForTest{nullptr};

updater::CoreUpdater& coreUpdater() {
    updater::CoreUpdater* u = coreUpdaterForTest.load();
    return u ? *u : updater::DefaultCoreUpdater();
}

Task<void> getStorage(Request& r, ResponseWriter& w) {
    std::string key = getEscapeParam(r, "key");
    auto read = [key] { return cachefile::Cache().GetStorage(key); };
    std::optional<std::vector<uint8_t>> data = co_await runtime::Blocking(std::move(read));
    w.SetHeader("Content-Type", "application/json");
    if (!data) {
        (void)co_await w.Reply(200, "null");
        co_return;
    }
    (void)co_await w.Reply(200, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

Task<void> setStorage(Request& r, ResponseWriter& w) {
    std::string key = getEscapeParam(r, "key");
    if (!json::accept(r.body)) {
        co_await renderError(w, 400, ErrBodyInvalid);
        co_return;
    }
    if (r.body.size() > cachefile::kStorageMaxPayload) {
        co_await renderError(w, 413, "payload exceeds 1MB limit");
        co_return;
    }
    auto store = [key, body = std::move(r.body)] {
        cachefile::Cache().SetStorage(key, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    };
    co_await runtime::Blocking(std::move(store));
    co_await renderNoContent(w);
}

Task<void> deleteStorage(Request& r, ResponseWriter& w) {
    std::string key = getEscapeParam(r, "key");
    auto drop = [key] { cachefile::Cache().DeleteStorage(key); };
    co_await runtime::Blocking(std::move(drop));
    co_await renderNoContent(w);
}

Result<std::string> executablePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) return errors::FromErrno(errno);
    return std::string(buf, size_t(n));
}

std::vector<std::string> arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!out.empty()) out.erase(out.begin());  // the program name
    return out;
}

// Starts the executable anew with the same arguments and standard streams, and ends this process.
void restartExecutable(const std::string& path) {
    executor::Shutdown();
    std::vector<std::string> args = arguments();
    log::Infoln("restarting: %q %q", path, args);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) log::Fatalln("restarting: %s", errors::FromErrno(rc));
    log::Flush();
    ::_exit(0);
}

Task<void> okThenRestart(ResponseWriter& w, std::string path) {
    w.SetHeader("Connection", "close");
    {
        json answer = json{{"status", "ok"}};
        co_await renderJSON(w, 200, answer);
    }
    // After the answer has gone out, so the client sees it before the process ends.
    auto work = [path] { restartExecutable(path); };
    boost::asio::post(runtime::BlockingPool(), std::move(work));
}

Task<void> restart(Request&, ResponseWriter& w) {
    Result<std::string> path = executablePath();
    if (!path) {
        co_await renderError(w, 500, gofmt::Sprintf("getting path: %s", path.Err()));
        co_return;
    }
    co_await okThenRestart(w, *path);
}

Task<void> upgradeCore(Request& r, ResponseWriter& w) {
    log::Infoln("start update");
    Result<std::string> path = executablePath();
    if (!path) {
        co_await renderError(w, 500, gofmt::Sprintf("getting path: %s", path.Err()));
        co_return;
    }
    std::string channel = r.QueryValue("channel");
    bool force = r.QueryValue("force") == "true";
    Error err = co_await coreUpdater().Update(*path, channel, force);
    if (err) {
        log::Warnln("%s", err.Message());
        co_await renderError(w, 500, err.Message());
        co_return;
    }
    co_await okThenRestart(w, *path);
}

Task<void> updateUI(Request&, ResponseWriter& w) {
    updater::UIUpdaterPtr ui = updater::DefaultUiUpdater();
    if (!ui) {
        co_await renderError(w, 500, "no configuration has been applied yet");
        co_return;
    }
    Error err = co_await ui->DownloadUI();
    if (err) {
        log::Warnln("%s", err.Message());
        co_await renderError(w, 500, err.Message());
        co_return;
    }
    {
        json answer = json{{"status", "ok"}};
        co_await renderJSON(w, 200, answer);
    }
}

}  // namespace

void SetCoreUpdaterForTest(updater::CoreUpdater* u) { coreUpdaterForTest.store(u); }

void addStorageRoutes(Router& r) {
    r.Handle("GET", "/storage/{key}", true, getStorage);
    r.Handle("PUT", "/storage/{key}", true, setStorage);
    r.Handle("DELETE", "/storage/{key}", true, deleteStorage);
    r.Handle("POST", "/restart", true, restart);
    r.Handle("POST", "/upgrade", true, upgradeCore);
    r.Handle("POST", "/upgrade/ui", true, updateUI);
    r.Handle("POST", "/upgrade/geo", true, updateGeoDatabases);
}

}  // namespace core::route
