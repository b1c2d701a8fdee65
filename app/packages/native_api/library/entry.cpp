// The exported entry of libnative_api.so; everything else in the library is hidden.

#include "app/packages/native_api/library/library.h"
#include "app/packages/native_api/native_api_abi.h"

#define ZV_NATIVE_EXPORT __attribute__((visibility("default")))

extern "C" ZV_NATIVE_EXPORT int32_t zv_native_content_hash(void) { return ZV_NATIVE_API_HASH; }

extern "C" ZV_NATIVE_EXPORT void zv_native_call(uint32_t function, const uint8_t* arguments, uint32_t length,
                                                zv_native_reply_fn reply, void* context) {
    app::native_api::Dispatch(function, arguments, length, app::native_api::Reply(reply, context));
}
