#pragma once

// Desktop settings the look follows, read from GSettings (org.gnome.desktop.interface). Where the
// schema is not installed the defaults stand: animations on, text scale 1.

namespace app::theme {

// "enable-animations" read now (it may change while the app runs).
bool platformAnimationsDisabled();
// "text-scaling-factor" read now; a non-positive or non-finite value reads as 1.
double platformTextScaleFactor();

}  // namespace app::theme
