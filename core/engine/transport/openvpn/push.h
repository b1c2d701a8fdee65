#pragma once

// The server's PUSH_REPLY: tunnel addresses, routes, DNS servers, peer id, ciphers and the
// authentication token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace core::openvpn {

struct PushReply {
    std::string Raw;
    std::vector<netip::Prefix> Prefixes;
    std::vector<netip::Prefix> Routes;
    std::vector<netip::Addr> DNS;
    uint32_t PeerID = 0xFFFFFF;
    bool Redirect = false;
    bool BlockIPv6 = false;
    std::vector<std::string> DataCiphers;
    std::string Cipher;
    std::string AuthTokenUser, AuthTokenPass;
    int PushContinuation = 0;
    bool HasPushReply = false;
    // An AUTH_PENDING notice: the time it allows, and once anchored the deadline it sets.
    std::chrono::nanoseconds AuthPendingTimeout{0};
    std::chrono::steady_clock::time_point authPendingUntil{};
    bool hasAuthPending = false;

    // The token user, the token password and whether one was pushed.
    std::tuple<std::string, std::string, bool> AuthToken() const;
    // Adds a later part (or update) of the reply: lists unite, set scalars replace.
    void Merge(const PushReply& o);
    bool HasAuthPendingNotice() const { return hasAuthPending || AuthPendingTimeout.count() != 0; }
};

// The notice alone; a timeout above 1800 s (or past 64 bits) gives 1800 s, an unreadable one 60 s.
Result<PushReply> parseAuthPendingTimeout(std::string_view text);
// Fixes the notice's deadline once: start (now when unset) plus its timeout.
void anchorAuthPendingDeadline(PushReply& r, std::chrono::steady_clock::time_point start);

Result<PushReply> parsePushReplyInner(std::string_view text);
std::vector<std::string> splitPushOptions(std::string_view text);
Result<netip::Prefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask);
Result<netip::Prefix> parseIPv4Route(std::string_view network, std::string_view mask);
// The number of leading one-bits, or -1 when the mask is not contiguous.
int ipv4MaskSize(const netip::Addr& mask);
Result<std::string> decodeAuthTokenUser(std::string_view text);

// The TLS control stream: zero-terminated text messages, at most 1 MiB buffered.
inline constexpr size_t kTLSControlLimit = 1048576;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// The client's push request as it goes out: the text and its terminating zero.
inline constexpr char kPushRequest[] = "PUSH_REQUEST";
inline ByteView PushRequestMessage() {
    return ByteView(reinterpret_cast<const uint8_t*>(kPushRequest), sizeof kPushRequest);
}
std::pair<std::vector<std::string>, Bytes> splitControlMessages(ByteView b);
// The error that an authentication failure, a termination or a bad push reply among the complete
// messages calls for.
Error controlMessageError(ByteView b);
Error appendTLSControl(Bytes& buf, ByteView more);

// The push replies and AUTH_PENDING notices among the complete messages, merged in order; every
// complete message is consumed. Complete when a push reply came and the last one announces no
// continuation; an AUTH_FAILED among them gives no record at all.
struct TakenPush {
    std::optional<PushReply> reply;
    Bytes rest;
    bool complete = false;
};
TakenPush takePushReply(ByteView b);

}  // namespace core::openvpn
