#pragma once

// The system's open and save dialogs (the file-dialogs plug-in, channel "file_dialogs"), opened
// in the downloads folder.

#include <filesystem>
#include <optional>
#include <string>

#include "app/common/deferred.h"
#include "app/system/channel.h"

namespace app::system {

struct PickedFile {
    std::string name;
    std::string path;
};

class Picker {
  public:
    common::Deferred<std::optional<PickedFile>> pickerFile();
    // The chosen location as a URI, or none when the user cancelled.
    common::Deferred<std::optional<std::string>> saveFile(const std::string& fileName,
                                                          const std::string& bytes);
    // Saves a copy of the file at `path` and deletes it, whether the user saved or cancelled; it
    // stays only when the dialog itself fails.
    common::Deferred<std::optional<std::string>> saveFileWithPath(const std::string& fileName,
                                                                  const std::filesystem::path& path);
    // The text of the first QR code in an image the user picks: a URL or share links, else a
    // MessageException with "Please upload a valid QR code" (or, for a picture over the caps of
    // qr_code.h, that it is too large); none when nothing is picked.
    common::Deferred<std::optional<std::string>> pickerConfigQRCode();
    // Where the dialogs open; the downloads folder by default.
    std::function<std::filesystem::path()> initialDirectory;
    Picker();

  private:
    MethodChannel channel_{QStringLiteral("file_dialogs")};
};

Picker& picker();

}  // namespace app::system
