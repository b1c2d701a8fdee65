#pragma once

// `Bootstrap` brings the app from nothing to a running shell with a core: `init` runs what the
// first frame needs (settings, state container, locale, window), `attach` what may ask the user or
// talk to the core, once, after the first frame. Each step is a named hook: the ones whose owners
// have landed do their work, the others stand until their owners replace them.

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/deferred.h"
#include "app/state/global_state.h"

namespace app::bootstrap {

using common::Deferred;
using state::StateContainer;

// The dynamic colours: the accent colour and the seeds of the system's palette.
struct DynamicColor {
    std::uint32_t accentColor = 0xFF007AFF;
    std::optional<std::uint32_t> darkSeed;   // tone 80 of the palette
    std::optional<std::uint32_t> lightSeed;  // tone 40 of the palette
    bool operator==(const DynamicColor&) const = default;
};

// The palette answer read as its 13 common tones, or none when shorter.
// The package information of the host program's version text ("6.4.4+2026102504": the release,
// then its build number); "0.0.0" and build "0" for a host that sets none.
state::PackageInfo PackageInfoOf(const QString& programVersion);

std::optional<std::vector<std::int64_t>> ReadTonalPalette(
    const std::optional<std::vector<std::int64_t>>& answer);

struct StartupHooks {
    // Before the first frame.
    std::function<Deferred<bool>()> configureUiMemory;
    std::function<void()> createFacades;  // window, tray and navigation
    std::function<Deferred<std::optional<std::vector<std::int64_t>>>()> getCorePalette;
    std::function<Deferred<std::optional<std::int64_t>>()> getAccentColor;
    std::function<Deferred<state::PackageInfo>()> packageInfo;
    std::function<Deferred<models::Config>()> migration;
    std::function<enums::Brightness()> platformBrightness;
    std::function<void(const DynamicColor&)> setDynamicColor;
    std::function<Deferred<bool>()> loadProfiles;
    std::function<std::string()> platformLocale;
    std::function<Deferred<bool>(const std::string& locale)> loadLocale;
    // The window facade's set-up: the single-instance lock first.
    std::function<Deferred<bool>(const models::WindowProps&)> windowInit;

    // After the first frame.
    std::function<void()> updateTray;
    std::function<void()> autoUpdateProfiles;
    std::function<void()> autoCheckUpdate;
    std::function<void(bool autoLaunch)> updateAutoLaunch;
    std::function<void(bool visible)> showWindow;
    std::function<Deferred<bool>()> preferencesIsInit;
    std::function<void()> deletePreferences;
    // Ends the app; its result never comes when the process ends there.
    std::function<Deferred<bool>(bool savePreferences)> handleExit;
    std::function<void()> acceptDisclaimer;
    std::function<Deferred<bool>()> startCore;
    std::function<Deferred<bool>()> initStatus;
    std::function<void()> setInitialised;
    std::function<void()> checkPermissions;
    // Listens for install-config links (asking before each import); absent: none are taken.
    std::function<void()> listenAppLinks;

    // What the process does when it must stop at once (another instance, the exit hook).
    std::function<void(int code)> exitProcess;
};

// The hooks as this build has them; `exitProcess` ends the process (std::exit when empty).
StartupHooks defaultHooks(std::function<void(int code)> exitProcess = {});

class Bootstrap {
  public:
    explicit Bootstrap(StartupHooks hooks = defaultHooks()) : hooks_(std::move(hooks)) {}

    Deferred<std::shared_ptr<StateContainer>> init(std::int64_t version, int windowsVersion);
    Deferred<bool> attach();
    StartupHooks& hooks() { return hooks_; }

  private:
    Deferred<DynamicColor> _initDynamicColor();
    Deferred<std::shared_ptr<StateContainer>> _initData(std::int64_t version, DynamicColor colors);
    Deferred<bool> _initApp();
    Deferred<bool> _handleFailedPreference();
    Deferred<bool> _handlerDisclaimer();

    StartupHooks hooks_;
    std::optional<Deferred<bool>> attaching_;
};

Bootstrap& bootstrap();

}  // namespace app::bootstrap
