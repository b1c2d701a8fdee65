// Decodes arbitrary icon sources: data URLs with any payload, and raw bytes as images.
#include <QGuiApplication>

#include "app/widgets/icons.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static auto* app = (qputenv("QT_QPA_PLATFORM", "offscreen"), new QGuiApplication(argc, argv));
    (void)app;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    app::widgets::decodeRasterIcon(bytes);
    app::widgets::resolveTargetIcon(QString::fromUtf8("data:image/png;base64,") + QString::fromLatin1(bytes));
    app::widgets::dataUrlIconCache().clear();
    return 0;
}
