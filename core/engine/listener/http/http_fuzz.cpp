// Request heads from any client: the parser must refuse or accept without reading past its input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/listener/http/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto req = core::httplistener::ParseRequestHead(text);
    if (req) {
        core::httplistener::removeHopByHopHeaders(req->header);
        (void)core::httplistener::isUpgradeRequest(req->header);
    }
    (void)core::httplistener::ParseResponseHead(text);
    return 0;
}
