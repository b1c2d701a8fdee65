#pragma once

// Key method 2: the records client and server exchange inside TLS, the client's options string
// and peer info, and the derivation of the data-channel keys with the TLS 1.0 PRF.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/openvpn/wrap.h"

namespace core::openvpn {

struct KeySource {
    std::array<uint8_t, 48> PreMaster{};
    std::array<uint8_t, 32> Random1{};
    std::array<uint8_t, 32> Random2{};
};
struct KeySource2 {
    KeySource Client, Server;
};
struct KeyMethod2Record {
    KeySource2 Sources;
    std::string Options, Username, Password, PeerInfo;
    Bytes MarshalClient() const;
};
struct KeyMaterial {
    Bytes SendCipherKey, SendHMACKey, RecvCipherKey, RecvHMACKey;
};

KeyMethod2Record NewClientKeyMethod2Record(std::string options, std::string peerInfo, std::string user,
                                           std::string pass);
void appendOpenVPNString(Bytes& b, std::string_view s);
// Whether the bytes hold a whole server record, and its length.
std::pair<bool, size_t> RecordComplete(ByteView b);
// The server record and the bytes it takes.
Result<std::pair<KeyMethod2Record, size_t>> ParseServerKeyMethod2RecordConsumed(ByteView b);
Result<KeyMaterial> DeriveClientKeyMaterial(size_t keyLength, const KeySource2& src, const SessionID& client,
                                            const SessionID& server);
Bytes openvpnPRF(ByteView secret, std::string_view label, std::initializer_list<ByteView> seed, size_t n);

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO);
std::string InstallScriptPeerInfo(std::string_view cipher, const std::vector<std::string>& dataCiphers,
                                  std::string_view compLZO,
                                  const std::map<std::string, std::string>& peerInfo);

}  // namespace core::openvpn
