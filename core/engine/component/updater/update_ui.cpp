#include <filesystem>

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/updater/updater.h"
#include "core/engine/component/updater/utils.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

namespace core::updater {

namespace fs = std::filesystem;

UIUpdaterPtr NewUiUpdater(const std::string& externalUI, const std::string& externalUIURL,
                          const std::string& externalUIName) {
    bool autoDownload = false;
    std::string path;
    if (!externalUI.empty()) {
        autoDownload = true;
        path = constant::Path().Resolve(externalUI);
    } else {
        path = (fs::path(constant::Path().HomeDir()) / "ui").string();
    }
    if (!externalUIName.empty()) {
        autoDownload = true;
        path = (fs::path(path) / externalUIName).lexically_normal().string();
    }
    return std::make_shared<UIUpdater>(externalUIURL, path, autoDownload);
}

namespace {
atomic::SharedCell<UIUpdater>& defaultUiUpdater() {
    static auto* slot = new atomic::SharedCell<UIUpdater>();
    return *slot;
}
}  // namespace

UIUpdaterPtr DefaultUiUpdater() { return defaultUiUpdater().Load(); }
void SetDefaultUiUpdater(UIUpdaterPtr updater) { defaultUiUpdater().Exchange(std::move(updater)); }

Task<void> UIUpdater::AutoDownloadUI() {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(mutex_);
    if (!autoDownloadUI_) co_return;
    auto listed = [path = externalUIPath_] {
        std::error_code ec;
        fs::directory_iterator it(path, ec);
        return !ec && it != fs::directory_iterator();
    };
    bool hasEntries = co_await runtime::Blocking(std::move(listed));
    if (hasEntries) {
        log::Infoln("UI already exists, skip downloading");
        co_return;
    }
    log::Infoln("External UI downloading ...");
    if (Error err = co_await downloadUI()) log::Errorln("Error downloading UI: %s", err);
}

Task<Error> UIUpdater::DownloadUI() {
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(mutex_);
    co_return co_await downloadUI();
}

namespace {

// Steps after the download: unpack into the temporary folder, empty the UI folder, move in.
Error install(const std::string& data, const std::string& uiPath) {
    const std::string tmp = constant::Path().Resolve("downloadUI.tmp");
    std::error_code ec;
    fs::remove_all(tmp, ec);
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{tmp};
    log::Debugln("extractedFolder: %s", tmp);
    if (Error err = extract(data, tmp)) return gofmt::Errorf("can't extract compressed file: %w", err);

    log::Debugln("cleanupFolder: %s", uiPath);
    if (fs::exists(fs::symlink_status(uiPath))) {
        for (const auto& entry : fs::directory_iterator(uiPath, ec)) {
            fs::remove_all(entry.path(), ec);
            if (ec)
                return gofmt::Errorf("cleanup exist file error: %w",
                                     PathError("remove", entry.path().string(), ec.value()));
        }
        if (ec && ec != std::errc::no_such_file_or_directory)
            return gofmt::Errorf("cleanup exist file error: %w", PathError("open", uiPath, ec.value()));
    }
    if (!fs::exists(uiPath)) {
        log::Infoln("dir %s does not exist, creating", uiPath);
        fs::create_directories(uiPath, ec);
        if (ec) log::Warnln("create dir %s error: %s", uiPath, ec.message());
    }
    log::Debugln("moveFolder from %s to %s", tmp, uiPath);
    if (Error err = moveDir(tmp, uiPath)) return gofmt::Errorf("move UI folder failed: %w", err);
    return {};
}

}  // namespace

Task<Error> UIUpdater::downloadUI() {
    auto data = co_await download(externalUIURL_, std::chrono::seconds(90), {});
    if (!data) co_return gofmt::Errorf("can't download file: %w", data.Err());
    std::string uiPath = externalUIPath_;
    auto job = [bytes = std::move(*data), uiPath] { return install(bytes, uiPath); };
    co_return co_await runtime::Blocking(std::move(job));
}

}  // namespace core::updater
