// The helper client's readers over outside bytes: the HTTP answer as it arrives in pieces, then
// the ping, start and stop readers of that answer, and the manifest reader of the same bytes.

#include <cstddef>
#include <cstdint>

#include "app/common/log.h"
#include "app/core/desktop/helper_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace app::core::desktop;
    static const bool quiet = [] {
        app::common::commonPrint.setOutput([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)CoreManifest::parseCoreSha256(bytes);
    HelperAnswerReader reader;
    // The first byte sets the size of the pieces.
    const std::size_t piece = size ? std::size_t(data[0]) + 1 : 1;
    for (std::size_t at = 0; at < size && !reader.done(); at += piece) reader.feed(bytes.substr(at, piece));
    reader.close();
    const HelperAnswer& answer = reader.answer();
    const std::string session = "0123456789abcdef0123456789abcdef";
    (void)_pingReadiness(answer, "/opt/zv/ZelkVarnelHelperService", true);
    try {
        (void)_parseStartResponse(answer, session);
    } catch (const HelperException&) {
    }
    try {
        (void)_parseStopResponse(answer, session);
    } catch (const HelperException&) {
    }
    return 0;
}
