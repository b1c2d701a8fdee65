#pragma once

// The server's PUSH_REPLY: tunnel addresses, routes, DNS servers, peer id, ciphers and the
// authentication token.

#include <cstdint>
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

    // The token user, the token password and whether one was pushed.
    std::tuple<std::string, std::string, bool> AuthToken() const;
    // Adds a later part (or update) of the reply: lists unite, set scalars replace.
    void Merge(const PushReply& o);
};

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
std::pair<std::vector<std::string>, Bytes> splitControlMessages(ByteView b);
// The error that an authentication failure, a termination or a bad push reply among the complete
// messages calls for.
Error controlMessageError(ByteView b);
Error appendTLSControl(Bytes& buf, ByteView more);

}  // namespace core::openvpn
