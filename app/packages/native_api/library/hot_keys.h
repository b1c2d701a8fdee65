#pragma once

// Global hot keys as key grabs on the X11 root window, served by a thread of its own that owns the
// display connection. Key codes are the app toolkit's (Qt) key codes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/packages/native_api/library/reply.h"

namespace app::native_api {

struct HotKeyRequest {
    std::uint32_t id = 0;
    std::uint32_t keyCode = 0;
    std::vector<std::uint32_t> modifiers;  // modifier indices of native_api_abi.h
};

// The X keysym of a Qt key code, or nullopt for a key without one.
std::optional<unsigned long> KeysymOfQtKey(std::uint32_t keyCode);

class HotKeys {
  public:
    HotKeys();
    ~HotKeys();
    // Replaces every registered key; answers the list of (id, message) that failed.
    void Set(std::vector<HotKeyRequest> keys, Reply reply);
    // The stream of pressed ids; a new sink ends the previous one's stream.
    void Listen(Reply sink);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace app::native_api
