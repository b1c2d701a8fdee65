/*
 * Wraps a C callback and its context in a small value that can be copied freely; the public
 * methods forward their bytes through send under one answer kind each.
 */
#pragma once

// One caller's reply function and context, with the answer kinds named.

#include <cstdint>
#include <string_view>

#include "app/packages/native_api/native_api_abi.h"

namespace app::native_api {

class Reply {
  public:
    Reply() = default;
    Reply(zv_native_reply_fn fn, void* context) : fn_(fn), context_(context) {}

    explicit operator bool() const { return fn_ != nullptr; }
    void result(std::string_view bytes = {}) const { send(ZV_NATIVE_RESULT, bytes); }
    void error(std::string_view text) const { send(ZV_NATIVE_ERROR, text); }
    void item(std::string_view bytes) const { send(ZV_NATIVE_ITEM, bytes); }
    void itemError(std::string_view text) const { send(ZV_NATIVE_ITEM_ERROR, text); }
    void end() const { send(ZV_NATIVE_END, {}); }

  private:
    // A default-made Reply has no function and drops its answers, which lets PipeServer::Stop be
    // called without one. The bytes are passed as pointer and length, with no terminating zero
    // promised.
    void send(int32_t kind, std::string_view bytes) const {
        if (fn_) {
            fn_(context_, kind, reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<uint32_t>(bytes.size()));
        }
    }
    zv_native_reply_fn fn_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace app::native_api
