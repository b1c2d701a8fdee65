// Arbitrary bytes as a picked QR picture: a text, none, or the too-large refusal; never a crash.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "app/common/log.h"
#include "app/system/qr_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)app::system::qrCodeText(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const app::common::MessageException&) {
    }
    return 0;
}
