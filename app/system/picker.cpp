/*
 * Opens the file dialogs over a method channel and does the file work around them. The methods
 * return a Deferred that is already settled: a reply that is not a string counts as a cancel and
 * gives an empty optional, and an exception becomes a failed Deferred instead of leaving the
 * method. saveFileWithPath builds on saveFile, and pickerConfigQRCode passes the picked image to
 * readQrCode.
 */
#include "app/system/picker.h"

#include <QSaveFile>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/common/strings.h"
#include "app/profile/node_profile.h"
#include "app/system/qr_code.h"
#include "app_localizations.h"

namespace app::system {

// The folder is looked up each time a dialog opens, not when the Picker is built.
Picker::Picker() : initialDirectory([] { return common::appPath().downloadDirPath(); }) {}

common::Deferred<std::optional<PickedFile>> Picker::pickerFile() {
    using Result = std::optional<PickedFile>;
    try {
        const QVariant path = answerNow(channel_.invokeMethod(
            "openFile",
            QVariantMap{{"initialDirectory", QString::fromStdString(initialDirectory().string())}}));
        if (path.typeId() != QMetaType::QString) return common::Deferred<Result>::ready(std::nullopt);
        const std::filesystem::path p = path.toString().toStdString();
        // The name is the last part of the path: "/tmp/a/config.yaml" gives "config.yaml".
        return common::Deferred<Result>::ready(PickedFile{p.filename().string(), p.string()});
    } catch (...) {
        return common::Deferred<Result>::failed(std::current_exception());
    }
}

common::Deferred<std::optional<std::string>> Picker::saveFile(const std::string& fileName,
                                                              const std::string& bytes) {
    using Result = std::optional<std::string>;
    try {
        const QVariant location = answerNow(channel_.invokeMethod(
            "saveFile", QVariantMap{{"suggestedName", QString::fromStdString(fileName)},
                                    {"initialDirectory", QString::fromStdString(initialDirectory().string())},
                                    {"data", QByteArray::fromStdString(bytes)}}));
        if (location.typeId() != QMetaType::QString) return common::Deferred<Result>::ready(std::nullopt);
        const QUrl url(location.toString());
        // Only a file location is written here. For another scheme the bytes have gone out as
        // "data" in the call, and the location is returned as it came.
        if (url.scheme() == QStringLiteral("file")) {
            // Written beside and moved over at the end: a failed write leaves a file that was
            // there as it was.
            QSaveFile out(url.toLocalFile());
            // A short write counts as a failure. Without a successful commit() QSaveFile drops its
            // temporary file and the target is not replaced.
            if (!out.open(QIODevice::WriteOnly) ||
                out.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !out.commit()) {
                throw common::MessageException(out.errorString().toStdString());
            }
        }
        return common::Deferred<Result>::ready(location.toString().toStdString());
    } catch (...) {
        return common::Deferred<Result>::failed(std::current_exception());
    }
}

common::Deferred<std::optional<std::string>> Picker::saveFileWithPath(const std::string& fileName,
                                                                      const std::filesystem::path& path) {
    using Result = std::optional<std::string>;
    try {
        // A missing source is first written with no bytes, so the steps below work on an empty
        // file.
        if (!std::filesystem::exists(path)) common::safeWriteAsBytes(path, {});
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        in.close();
        auto saved = saveFile(fileName, bytes.str());
        // Must come before the delete, so that the source survives a failed dialog or a failed
        // write of the target. A cancel is not a failure and goes on to the delete.
        if (saved.failedAlready()) return saved;
        common::safeDelete(path);
        return saved;
    } catch (...) {
        return common::Deferred<Result>::failed(std::current_exception());
    }
}

common::Deferred<std::optional<std::string>> Picker::pickerConfigQRCode() {
    using Result = std::optional<std::string>;
    try {
        const QVariant path = answerNow(channel_.invokeMethod(
            "openFile", QVariantMap{{"initialDirectory", QString::fromStdString(initialDirectory().string())},
                                    {"images", true}}));
        if (path.typeId() != QMetaType::QString) return common::Deferred<Result>::ready(std::nullopt);
        // The too-large refusal thrown in here keeps its own message. An unreadable picture or one
        // without a code gives an empty optional and ends at the general message below.
        const auto text = readQrCode(path.toString().toStdString());
        if (text && (common::isUrl(*text) || profile::isShareLinkText(*text))) {
            return common::Deferred<Result>::ready(*text);
        }
        throw common::MessageException(l10n::currentAppLocalizations().pleaseUploadValidQrcode());
    } catch (...) {
        return common::Deferred<Result>::failed(std::current_exception());
    }
}

// One shared instance, built on first use; replacing its initialDirectory affects all callers.
Picker& picker() {
    static Picker instance;
    return instance;
}

}  // namespace app::system
