// Log forwarding to the app, profile clean-up, and share-link conversion.

#include <filesystem>
#include <thread>

#include "core/driver/internal.h"
#include "core/engine/common/convert/convert.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/constant/path.h"

namespace core::driver {

namespace {

// Holds the one current log forwarder. handleStartLog fills both fields together and hands copies
// to a detached thread, while stopping clears them, so sub and stop always belong to the same run.
// Each run gets its own flag, so starting again cannot revive an older thread that is still on its
// way out.
struct logForwarding {
    std::mutex mu;  // the log lock: guards sub and stop
    observable::Subscription<log::Event> sub;
    std::shared_ptr<std::atomic<bool>> stop;
};
// Allocated once and never freed, so a detached forwarder can still lock it while the process is
// exiting.
logForwarding& forwarding() {
    static auto* f = new logForwarding();
    return *f;
}

// Runs on a thread of its own: the subscriber queue is read with a blocking Recv, and it must
// keep draining or the log writer waits on it.
void runLogForwarder(observable::Subscription<log::Event> sub, std::shared_ptr<std::atomic<bool>> stop) {
    while (auto ev = sub->Recv()) {
        // An event received after the stop is dropped here instead of reaching the app.
        if (stop->load()) break;
        if (!ev->AtLevel) continue;
        sendMessage("log", std::move(*ev));
    }
    auto& f = forwarding();
    std::lock_guard lock(f.mu);
    // After a stop or a restart, sub is empty or belongs to a newer run and must be left alone. It
    // still matches only when the queue ended by itself, and then this thread does the clean-up.
    if (f.sub == sub) {
        log::UnSubscribe(sub);
        f.sub.reset();
        f.stop.reset();
    }
}

// The caller must hold f.mu. With nothing running it does nothing, so stopping twice is harmless.
// The flag is set before unsubscribing, so a thread woken by the unsubscribe already sees it.
void stopForwarderLocked(logForwarding& f) {
    if (f.stop) {
        f.stop->store(true);
        f.stop.reset();
    }
    if (f.sub) {
        log::UnSubscribe(f.sub);
        f.sub.reset();
    }
}

}  // namespace

void handleStartLog() {
    auto& f = forwarding();
    std::lock_guard lock(f.mu);
    // A repeated start replaces the running forwarder, so events are not sent twice.
    stopForwarderLocked(f);
    f.sub = log::SubscribeAtLevel();  // it forwards only what the level prints
    if (!f.sub) return;
    f.stop = std::make_shared<std::atomic<bool>>(false);
    std::thread(runLogForwarder, f.sub, f.stop).detach();
}

void handleStopLog() {
    auto& f = forwarding();
    std::lock_guard lock(f.mu);
    stopForwarderLocked(f);
}

// Returns an empty string on success and the error text otherwise. For id 7 it deletes
// profiles/providers/7 under the home directory; a folder that is already gone counts as success.
std::string handleClearEffect(int64_t id) {
    if (!isInitialised()) return "not initialized";
    if (id <= 0) return "invalid profile id";
    namespace fs = std::filesystem;
    fs::path root = fs::path(constant::Path().HomeDir()) / "profiles" / "providers";
    fs::path folder = root / std::to_string(id);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return gofmt::Sprintf("unlinkat %s: %s", folder.string(), ec.message());
    }
    fs::remove(root, ec);  // only when no other profile's folder is left
    return {};
}

void registerMiscMethods() {
    registerMethod("startLog", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       handleStartLog();
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("stopLog", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                       handleStopLog();
                       resp.success(true);
                       co_return;
                   }));
    registerMethod("clearEffect",
                   withArguments<int64_t>([](int64_t id, const MethodResponse& resp) -> Task<void> {
                       safeGo(resp, [id, resp]() -> Task<void> {
                           auto work1 = [id] { return handleClearEffect(id); };
                           // Deleting a folder tree blocks on the disk, so it runs off the event
                           // loop.
                           auto answer = co_await runtime::Blocking(std::move(work1));
                           resp.success(answer);
                       });
                       co_return;
                   }));
    registerMethod("convertShareLinks",
                   withArguments<std::string>([](std::string text, const MethodResponse& resp) -> Task<void> {
                       auto work2 = [text] { return convert::ConvertsV2Ray(text); };
                       auto proxies = co_await runtime::Blocking(std::move(work2));
                       // Starts as an empty array, so text that cannot be converted is answered
                       // with [] and not with an error.
                       json list = json::array();
                       if (proxies) {
                           for (const auto& m : *proxies) list.push_back(yaml::ToJson(yaml::Value(m)));
                       }
                       resp.success(std::move(list));
                   }));
}

}  // namespace core::driver
