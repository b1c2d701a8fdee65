#pragma once

// The node's state on disk: its private key and its credential with the coordination server, in
// one file (mode 0600) in the state directory (mode 0700, as are the directories it creates on the
// way). Nothing is written before the node starts.

#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/wireguard/noise.h"

namespace core::tailscale {

struct NodeState {
    wireguard::Key PrivateKey{};
    bool HaveKey = false;
    std::string NodeID;
    std::string Token;  // empty until registered
    std::string ControlURL;  // the server the token belongs to
};

class StateStore {
  public:
    explicit StateStore(std::string dir) : dir_(std::move(dir)) {}
    const std::string& Dir() const { return dir_; }
    // The stored state; an empty one when there is none yet. A file that cannot be read or parsed
    // is an error, never silently replaced.
    Result<NodeState> Load() const;
    // Creates the directory when needed and replaces the file whole.
    Error Save(const NodeState& s) const;
    std::string File() const;

  private:
    std::string dir_;
};

}  // namespace core::tailscale
