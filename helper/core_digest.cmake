# Writes the source that fixes the core's SHA-256 into a helper program, and optionally the app's
# manifest.json with the same digest.
#   cmake -DCORE=<core executable> -DOUT=<source> [-DMANIFEST=<manifest.json>] -P core_digest.cmake
if(NOT CORE OR NOT EXISTS "${CORE}")
    message(FATAL_ERROR "core executable not found: '${CORE}'")
endif()
file(SHA256 "${CORE}" digest)
file(WRITE "${OUT}.tmp"
"// Generated at build time from the core executable; do not edit.
#include <string_view>

namespace helper::hub {
std::string_view BuiltinCoreSha256() { return \"${digest}\"; }
}  // namespace helper::hub
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
if(MANIFEST)
    file(WRITE "${MANIFEST}.tmp" "{\"coreSha256\":\"${digest}\"}\n")
    file(COPY_FILE "${MANIFEST}.tmp" "${MANIFEST}" ONLY_IF_DIFFERENT)
    file(REMOVE "${MANIFEST}.tmp")
endif()
