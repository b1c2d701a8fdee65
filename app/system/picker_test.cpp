// The pickers against a recording file-dialogs plug-in.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QUrl>

#include <fstream>

#include "app/system/picker.h"
#include "app/system/test_backend.h"

namespace app::system {
namespace {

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
    EXPECT_EQ(backend.last("file_dialogs", "saveFile")->arguments.toMap().value("data").toByteArray(),
              "archive");

    writeSource();
    const auto target = root / "chosen.zip";
    backend.answers["file_dialogs.saveFile"] = [&](const QVariant&) {
        return QUrl::fromLocalFile(QString::fromStdString(target.string())).toString();
    };
    EXPECT_TRUE(p.saveFileWithPath("backup.zip", source).get());
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(std::filesystem::file_size(target), 7u);

    writeSource();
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
