// The decoders of the entry's arguments over outside bytes: each either decodes or fails with
// AbiError, never reads past the buffer.

#include <cstddef>
#include <cstdint>

#include "app/packages/native_api/abi_codec.h"
#include "app/packages/native_api/library/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace app::native_api;
    auto guarded = [](auto&& decode) {
        try {
            decode();
        } catch (const AbiError&) {
        }
    };
    guarded([&] { DecodeScriptArguments(data, size); });
    guarded([&] { DecodePipeAddress(data, size); });
    guarded([&] { CheckIpcMessage(data, size); });
    guarded([&] { DecodeHotKeys(data, size); });
    guarded([&] { DecodeNoArguments(ZV_NATIVE_INIT_APP, data, size); });
    return 0;
}
