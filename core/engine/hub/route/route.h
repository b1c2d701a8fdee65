#pragma once

// The REST control API: HTTP/1.1 servers on TCP, TLS, a local socket and a named pipe, one router
// with the bearer-secret guard and cross-origin answers, and every route below it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::route {

struct Cors {
    std::vector<std::string> AllowOrigins;
    bool AllowPrivateNetwork = false;
};

struct Config {
    std::string Addr;
    std::string TLSAddr;
    std::string UnixAddr;
    std::string PipeAddr;
    int64_t RoutingMark = 0;
    std::string Secret;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::string DohServer;
    bool IsDebug = false;
    route::Cors Cors;
};

// Replaces all four servers; returns at once, each transport is (re)started on a task of its own.
// Re-creations are serialised per transport, in the order of the calls.
void ReCreateServer(const Config& cfg);

// The static UI folder (resolved); an empty text keeps the last one.
void SetUIPath(std::string folder);
std::string UIPath();

// The actual listening addresses, empty while a transport is off; for tests and logs.
struct Addresses {
    std::string TCP, TLS, Unix, Pipe;
};
Addresses ListeningAddresses();
// True once every transport has run the latest re-creation.
bool ReCreationSettled();

// Compares in time that tells neither the contents nor the lengths.
bool safeEqual(std::string_view a, std::string_view b);

// Closes every tracked connection; shared with the pipe's method.
void CloseAllConnections();

}  // namespace core::route
