#pragma once

// Desktop settings the look follows, read from GSettings (org.gnome.desktop.interface). Where the
// schema is not installed the defaults stand: animations on, text scale 1.

#include <functional>
#include <memory>

namespace app::theme {

// "enable-animations" read now (it may change while the app runs).
bool platformAnimationsDisabled();

// Calls `onChange` with the new "animations disabled" value whenever the setting changes, from
// the GLib main context (Qt's event loop on this desktop). Does nothing without the schema.
class AnimationSettingWatcher {
  public:
    explicit AnimationSettingWatcher(std::function<void(bool)> onChange);
    ~AnimationSettingWatcher();
    AnimationSettingWatcher(const AnimationSettingWatcher&) = delete;
    AnimationSettingWatcher& operator=(const AnimationSettingWatcher&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// "text-scaling-factor" read now; a non-positive or non-finite value reads as 1.
double platformTextScaleFactor();

}  // namespace app::theme
