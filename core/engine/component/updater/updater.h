#pragma once

// Updates that the core makes of its own files: the external UI (an archive unpacked into its
// folder) and the core's executable (the newest package of a release channel). Downloads go
// through component/http; unpacking, moving and copying run on the blocking pool.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::updater {

using runtime::Task;

class UIUpdater {
  public:
    UIUpdater(std::string externalUIURL, std::string externalUIPath, bool autoDownloadUI)
        : externalUIURL_(std::move(externalUIURL)),
          externalUIPath_(std::move(externalUIPath)),
          autoDownloadUI_(autoDownloadUI) {}

    // Installs once when enabled and the folder is empty or missing; a failure is only logged.
    Task<void> AutoDownloadUI();
    // Installs (again) and gives the result.
    Task<Error> DownloadUI();

    const std::string& ExternalUIURL() const { return externalUIURL_; }
    const std::string& ExternalUIPath() const { return externalUIPath_; }
    bool AutoDownload() const { return autoDownloadUI_; }

  private:
    Task<Error> downloadUI();

    std::string externalUIURL_;
    std::string externalUIPath_;
    bool autoDownloadUI_;
    runtime::AsyncMutex mutex_;  // serialises installs (held across the download)
};
using UIUpdaterPtr = std::shared_ptr<UIUpdater>;

// The settings external-ui (folder), external-ui-url and external-ui-name.
UIUpdaterPtr NewUiUpdater(const std::string& externalUI, const std::string& externalUIURL,
                          const std::string& externalUIName);
// The updater of the configuration in force (null before the first apply); replaced whole.
UIUpdaterPtr DefaultUiUpdater();
void SetDefaultUiUpdater(UIUpdaterPtr updater);

class CoreUpdater {
  public:
    struct Options {
        std::string releaseBase;  // ends in "releases/latest/download/"
        std::string alphaBase;    // ends in "releases/download/Prerelease-Alpha/"
        std::string version;      // the core's own version text
    };
    CoreUpdater();
    explicit CoreUpdater(Options o) : opts_(std::move(o)) {}

    // Replaces the executable at currentExePath with the newest package of the channel; the old one
    // is kept in the backup folder beside it. Nothing is restarted.
    Task<Error> Update(std::string currentExePath, std::string channel, bool force);

  private:
    Task<Error> update(const std::string& currentExePath, const std::string& channel, bool force);

    Options opts_;
    runtime::AsyncMutex mutex_;  // every update runs under it
};

// The process's updater, on the published channels.
CoreUpdater& DefaultCoreUpdater();

// ---- Geodata ----

// "geo-auto-update" (off by default) and "geo-update-interval" (hours, 24 by default), written by
// the configuration apply.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int hours);
int GeoUpdateInterval();

// Progress of each database update: (kind text, updating, skipped, error), once with updating
// true at the start and once with the outcome. Set once by the core driver; called from the task
// that runs the update.
using GeoUpdateHookFn =
    std::function<void(const std::string& kind, bool updating, bool skipped, const Error& err)>;
void SetGeoUpdateHook(GeoUpdateHookFn hook);

// One database each: download, check, replace, reload. Runs of the same database wait for each
// other, so a file is never written by two at once.
Task<Error> UpdateMMDB();
Task<Error> UpdateASN();
Task<Error> UpdateGeoIp();
Task<Error> UpdateGeoSite();
// Every database in use, in parallel; one run at a time ("GEO database is updating, skip").
Task<Error> UpdateGeoDatabases();

// Starts the auto-update task (stopping a running one first), or stops it.
void RegisterGeoUpdaterWithCancel();
void StopGeoUpdater();

// Tests: the length of one hour of geo-update-interval.
void SetGeoHourForTest(std::chrono::nanoseconds hour);

}  // namespace core::updater
