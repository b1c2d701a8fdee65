#pragma once

// Fingerprint names of the `client-fingerprint` option and the hello identities behind them.

#include <string>
#include <utility>

#include "core/engine/component/tls/hello_layout.h"

namespace core::tls {

// The identity for a name and whether there is one; "" and "none" have none, "random" is drawn
// once per process, and an unknown name is logged and has none.
std::pair<ClientHelloID, bool> GetFingerprint(const std::string& name);

// For tests: what "random" draws from (the weighted list) with a given number in [0, 12).
std::string RandomFingerprintFor(unsigned draw);

}  // namespace core::tls
