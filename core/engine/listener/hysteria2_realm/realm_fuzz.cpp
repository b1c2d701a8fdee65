// Request bodies through the API's JSON checks; the first byte picks the register or the connect
// form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/listener/hysteria2_realm/realm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        (void)hysteria2_realm::CheckConnectBody(body);
    } else {
        (void)hysteria2_realm::CheckRegisterBody(body);
    }
    return 0;
}
