// The control API's readers of caller bytes: JSON bodies (the configuration patch with its TUN
// object, lenient key look-ups), query strings and percent-encoded path segments.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine/hub/route/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::route;
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)validConfigPatch(text);
    Request r;
    r.body = text;
    r.rawQuery = text;
    r.params["name"] = text;
    if (auto body = decodeBody(r)) {
        (void)lookupKey(*body, "name");
        (void)lookupKey(*body, "path");
    }
    (void)r.Query("timeout");
    (void)r.Query("dns");
    (void)getEscapeParam(r, "name");
    (void)pathUnescape(text);
    (void)authenticate(r, "secret");
    return 0;
}
