#pragma once

// What a camouflage client that met an ordinary site sends it, so that the failed attempt looks
// like a browser's first visit: GET / with a "padding" cookie of 30 to 61 "0"s.

#include <string_view>

#include "core/engine/component/tls/tls.h"

namespace core::tls {

// HTTP/2 (preface, SETTINGS and one HEADERS frame) or HTTP/1.1 request bytes.
Bytes BrowserVisitRequest(bool h2, std::string_view serverName, std::string_view userAgent);
// One HTTP/2 frame appended to out.
void AppendH2Frame(Bytes& out, uint8_t type, uint8_t flags, uint32_t stream, ByteView payload);

}  // namespace core::tls
