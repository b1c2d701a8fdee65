// The armor and the age format from outside bytes: DecryptBytes with an X25519 and a hybrid
// identity, and the binary reader behind it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/component/age/age.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::age;
    static const std::vector<std::string> kIdentities = {
        Bech32Encode("AGE-SECRET-KEY-", std::string(32, '\x11')),
        Bech32Encode("AGE-SECRET-KEY-PQ-", std::string(32, '\x22'))};
    static const std::vector<IdentityPtr> kParsed = [] {
        std::vector<IdentityPtr> ids;
        for (const auto& t : kIdentities) ids.push_back(parseIdentities(t).Value().front());
        return ids;
    }();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)DecryptBytes(in, kIdentities);
    (void)Decrypt(in, kParsed);
    (void)parseIdentities(in);
    return 0;
}
