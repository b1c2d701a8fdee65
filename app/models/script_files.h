#pragma once

// A script's file in the home directory: where it lies, its text, and a save of new text.

#include <QFuture>

#include <filesystem>
#include <optional>
#include <string>

#include "app/models/common.h"

namespace app::models::ScriptExt {

// The script's file: its id with ".js" in the scripts folder of the home directory.
QFuture<std::filesystem::path> path(const Script& script);
// The file's text; none when the file does not exist.
QFuture<std::optional<std::string>> content(const Script& script);
// Writes the text to the script's file (folders made as needed) and gives the script with the
// current time as its `lastUpdateTime`.
QFuture<Script> save(const Script& script, std::string text);

}  // namespace app::models::ScriptExt
