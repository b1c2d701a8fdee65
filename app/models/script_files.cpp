#include "app/models/script_files.h"

#include <fstream>
#include <iterator>

#include "app/common/paths.h"
#include "app/common/tasks.h"

namespace app::models {

QFuture<std::filesystem::path> ScriptExt::path(const Script& script) {
    return common::runInBackground([](std::filesystem::path& p) { return p; },
                                   common::appPath().getScriptPath(script.id));
}

QFuture<std::optional<std::string>> ScriptExt::content(const Script& script) {
    return common::runInBackground(
        [](const std::filesystem::path& file) -> std::optional<std::string> {
            std::ifstream in(file, std::ios::binary);
            if (!in) return std::nullopt;
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        },
        common::appPath().getScriptPath(script.id));
}

QFuture<Script> ScriptExt::save(const Script& script, std::string text) {
    struct Input {
        Script script;
        std::filesystem::path file;
        std::string text;
    };
    return common::runInBackground(
        [](Input& in) {
            common::safeWriteAsString(in.file, in.text);
            return in.script.copyWith({.lastUpdateTime = DateTime::now()});
        },
        Input{script, common::appPath().getScriptPath(script.id), std::move(text)});
}

}  // namespace app::models
