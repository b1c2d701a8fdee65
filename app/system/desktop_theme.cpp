#include "app/system/desktop_theme.h"

#include "app/common/log.h"
#include "app/system/channel.h"

namespace app::system {

namespace {
const MethodChannel& themeChannel() {
    static const MethodChannel channel{QStringLiteral("desktop_theme")};
    return channel;
}

enums::Brightness brightnessOf(const QVariant& v) {
    return v.toString() == QStringLiteral("dark") ? enums::Brightness::dark : enums::Brightness::light;
}
}  // namespace

enums::Brightness platformBrightness() {
    try {
        return brightnessOf(answerNow(themeChannel().invokeMethod(QStringLiteral("getBrightness"))));
    } catch (const std::exception& e) {
        common::commonPrint.log(std::string("no desktop theme, light: ") + e.what());
        return enums::Brightness::light;
    }
}

void followPlatformBrightness(std::function<void(enums::Brightness)> changed) {
    themeChannel().setMethodCallHandler([changed](const QString& method, const QVariant& arguments) {
        if (method == QStringLiteral("onBrightnessChanged")) changed(brightnessOf(arguments));
        return QVariant();
    });
}

}  // namespace app::system
