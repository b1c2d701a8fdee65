// A hostile WebDAV server's challenges ("www-authenticate" values) through the Digest parser, and
// the answers ("authorization" values) built from what it took of them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/common/dav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    auto challenge = app::common::DigestChallenge::parse(value);
    if (!challenge) return 0;
    (void)challenge->authorize("PROPFIND", 1, "secret", "https://dav.example.test/backup/?a=1", "user",
                               "0a4f113b");
    (void)challenge->authorize("PUT", 2, "secret", value, "user", std::nullopt);
    return 0;
}
