// Client bytes into the HTTP/2 server session: frames, HPACK blocks, flow control and stream
// states from a peer that may be anything.

#include <cstddef>
#include <cstdint>

#include "core/engine/transport/http2/http2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::http2::ServerFeedForFuzzing({data, size});
    return 0;
}
