#pragma once

// What the protocol benchmarks' programs share: their arguments and their client side.

#include <cstdint>
#include <string>

#include "core/engine/constant/proxy.h"

namespace bench {

// A port number from the command line.
uint16_t Port(const char* text);
// A whole file (a certificate, a key); empty when it cannot be read.
std::string ReadText(const char* path);

// Every connection accepted on 127.0.0.1:listenPort goes through the outbound (the adapter a
// configuration builds) to 127.0.0.1:targetPort. Runs until the listener fails; returns the
// process's exit status.
int ForwardThrough(core::constant::ProxyAdapterPtr outbound, uint16_t listenPort, uint16_t targetPort);

}  // namespace bench
