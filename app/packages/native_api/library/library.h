#pragma once

// The library's dispatch of the entry's calls, and the decoders of their arguments (outside bytes:
// every length is checked).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/packages/native_api/library/hot_keys.h"
#include "app/packages/native_api/library/reply.h"

namespace app::native_api {

// The function's name for messages, or empty for an unknown number.
const char* FunctionName(std::uint32_t function);

struct ScriptArguments {
    std::string script;
    std::string configJson;
};
ScriptArguments DecodeScriptArguments(const void* data, std::size_t size);
std::string DecodePipeAddress(const void* data, std::size_t size);
// The message's byte list, checked whole; the argument buffer itself is the pipe's frame.
void CheckIpcMessage(const void* data, std::size_t size);
std::vector<HotKeyRequest> DecodeHotKeys(const void* data, std::size_t size);
void DecodeNoArguments(std::uint32_t function, const void* data, std::size_t size);

// Serves one call of the entry.
void Dispatch(std::uint32_t function, const std::uint8_t* arguments, std::uint32_t length, Reply reply);

}  // namespace app::native_api
