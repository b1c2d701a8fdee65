// The pickers against a recording file-dialogs plug-in.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <fstream>

#include "app/common/log.h"
#include "app/system/picker.h"
#include "app/system/test_backend.h"

namespace app::system {
namespace {

// Runs a Picker against a backend whose answers stand in for the dialogs and which records the
// calls. The first test takes saveFileWithPath through a cancel, a save and a failing dialog,
// writing the source anew before each because the first two delete it. The second makes real QR
// pictures with qrencode and returns their paths as the picked file. An answer stays set until it
// is replaced, so the order of the steps matters.
TEST(Picker, SaveFileWithPathDeletesTheSourceUnlessTheDialogFails) {
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    testing::RecordingBackend backend;
    Picker p;
    p.initialDirectory = [&] { return root; };
    const auto source = root / "backup.zip";
    auto writeSource = [&] { std::ofstream(source) << "archive"; };

    writeSource();
    EXPECT_EQ(p.saveFileWithPath("backup.zip", source).get(), std::nullopt);  // cancelled
    EXPECT_FALSE(std::filesystem::exists(source));
    // The bytes go out with the dialog call itself, so they are recorded even though the save was
    // cancelled.
    EXPECT_EQ(backend.last("file_dialogs", "saveFile")->arguments.toMap().value("data").toByteArray(),
              "archive");

    writeSource();
    const auto target = root / "chosen.zip";
    // A file URL makes saveFile write the target itself, which the size check below relies on:
    // "archive" is 7 bytes.
    backend.answers["file_dialogs.saveFile"] = [&](const QVariant&) {
        return QUrl::fromLocalFile(QString::fromStdString(target.string())).toString();
    };
    EXPECT_TRUE(p.saveFileWithPath("backup.zip", source).get());
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(std::filesystem::file_size(target), 7u);

    writeSource();
    // The return type is spelled out because a body that only throws would be deduced as void.
    backend.answers["file_dialogs.saveFile"] = [](const QVariant&) -> QVariant {
        throw PlatformException("no dialog");
    };
    EXPECT_TRUE(p.saveFileWithPath("backup.zip", source).failedAlready());
    EXPECT_TRUE(std::filesystem::exists(source));

    backend.answers["file_dialogs.openFile"] = [&](const QVariant&) {
        return QString::fromStdString(target.string());
    };
    const auto picked = p.pickerFile().get();
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->name, "chosen.zip");
}

}  // namespace
}  // namespace app::system

namespace app::system {
namespace {

TEST(Picker, TakesAUrlOrShareLinksFromAQrCodeOnly) {
    testing::GuiApp();
    // The shell looks the tool up first, so a machine without it skips the test instead of
    // failing.
    if (QProcess::execute("sh", {"-c", "command -v qrencode >/dev/null"}) != 0) GTEST_SKIP() << "no qrencode";
    QTemporaryDir dir;
    auto qr = [&](const QString& name, const QString& text) {
        const QString file = dir.path() + "/" + name;
        EXPECT_EQ(QProcess::execute("qrencode", {"-o", file, text}), 0);
        return file;
    };
    testing::RecordingBackend backend;
    Picker p;
    p.initialDirectory = [&] { return std::filesystem::path(dir.path().toStdString()); };
    QString picked;
    // Reads picked by reference, so each assignment below changes the next answer; an empty string
    // becomes an invalid QVariant, which means nothing was picked.
    backend.answers["file_dialogs.openFile"] = [&](const QVariant&) {
        return picked.isEmpty() ? QVariant() : picked;
    };

    EXPECT_EQ(p.pickerConfigQRCode().get(), std::nullopt);  // nothing picked
    picked = qr("url.png", "http://127.0.0.1:8080/sub.yaml");
    EXPECT_EQ(p.pickerConfigQRCode().get(), "http://127.0.0.1:8080/sub.yaml");
    // One code that reads well but is neither a URL nor a share link, and one file that cannot be
    // opened, must give the same message.
    for (const QString& bad : {qr("text.png", "just some words"), dir.path() + "/missing.png"}) {
        picked = bad;
        try {
            p.pickerConfigQRCode().get();
            ADD_FAILURE() << bad.toStdString();
        } catch (const common::MessageException& e) {
            EXPECT_STREQ(e.what(), "Please upload a valid QR code");
        }
    }
}

}  // namespace
}  // namespace app::system
