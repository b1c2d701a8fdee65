#pragma once

// The catalog and text conversion the profiles screens' view-models share.

#include <QString>

#include <string>

#include "app_localizations.h"

namespace app::views::profiles {

inline const l10n::AppLocalizations& Msg() { return l10n::currentAppLocalizations(); }
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace app::views::profiles
