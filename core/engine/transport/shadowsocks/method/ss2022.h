#pragma once

// The 2022 edition: keys, the salt filter, and the stream and datagram codecs.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::ssmethod::detail {

inline constexpr int64_t kTimeWindow = 30;  // seconds a header's time stamp may be off

inline bool TimeOk(int64_t stamp, int64_t now) { return stamp >= now - kTimeWindow && stamp <= now + kTimeWindow; }

// Big-endian fields of the headers.
inline void PutU16(uint8_t* p, size_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
inline constexpr size_t kMaxPadding = 900;
inline constexpr uint8_t kTypeClient = 0;
inline constexpr uint8_t kTypeServer = 1;
inline constexpr size_t kMaxChunk = 0xFFFF;

using Key = std::vector<uint8_t>;

struct User {
    std::string name;
    Key key;
    uint8_t hash[16];  // the first 16 bytes of BLAKE3(key): what the identity header carries
};

// Salts seen in the last 60 s (two time windows), from every task of one service.
class SaltPool {
  public:
    // False when the salt was seen within the window.
    bool Check(std::span<const uint8_t> salt, int64_t now);

  private:
    std::mutex mu_;  // guards both
    std::unordered_set<std::string> seen_;
    std::deque<std::pair<int64_t, std::string>> order_;
};

// What one method and password (or one service) fix for all its connections.
struct Config {
    std::string method;
    shadowaead::AeadKind tcpKind, udpKind;
    size_t keySize = 0;
    bool aes = false;               // the AES methods have separate headers and identity headers
    Key psk;                        // the client's user key (the last of the chain) or the server's key
    std::vector<Key> identityKeys;  // the client's chain before its key (multi-user servers)
    std::vector<User> users;        // a multi-user server's users
    Clock now;
    std::shared_ptr<SaltPool> salts;  // servers only
};
using ConfigPtr = std::shared_ptr<const Config>;

void SessionKey(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out);
void IdentityKey(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out);
// The first 16 bytes of BLAKE3(key): what the identity headers carry.
void PskHash(std::span<const uint8_t> key, uint8_t out[16]);
// One AES block with a 16- or 32-byte key.
void AesEncryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);
void AesDecryptBlock(std::span<const uint8_t> key, const uint8_t in[16], uint8_t out[16]);

// The client's stream: salt, identity headers, the fixed and variable request headers (target,
// padding, the first data), then chunks; the response's header names the request's salt.
class ClientConn final : public shadowaead::AeadStream {
  public:
    ClientConn(net::ConnPtr inner, ConfigPtr config, socks5::Addr destination);

  protected:
    Result<size_t> ReadHeader(std::span<uint8_t> in) override;
    Result<size_t> WriteHeader(std::span<const uint8_t> data, std::span<uint8_t> out,
                               size_t* consumed) override;
    size_t HeaderRoom() const override;

  private:
    ConfigPtr config_;
    socks5::Addr destination_;
    Key requestSalt_;
};

// The server's stream: reads and checks the request, answers with its own salt and the request's.
class ServerConn final : public shadowaead::AeadStream {
  public:
    ServerConn(net::ConnPtr inner, ConfigPtr config);
    const socks5::Addr& Destination() const { return destination_; }
    const std::string& UserName() const { return user_; }

  protected:
    Result<size_t> ReadHeader(std::span<uint8_t> in) override;
    Result<size_t> WriteHeader(std::span<const uint8_t> data, std::span<uint8_t> out,
                               size_t* consumed) override;
    size_t HeaderRoom() const override { return 2 * config_->keySize + 1 + 8 + 2 + 2 * shadowaead::kTagSize; }

  private:
    ConfigPtr config_;
    Key userKey_, requestSalt_;
    socks5::Addr destination_;
    std::string user_;
};

// Datagrams.
net::EnhancePacketConnPtr NewClientPacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server,
                                              ConfigPtr config);
Error ServePacket(const ConfigPtr& config, class UdpSessions& sessions, net::PacketConnPtr socket,
                  buf::Buffer packet, net::AddrPtr source, const ServiceHandlerPtr& handler);

// A sliding window over packet ids.
class ReplayWindow {
  public:
    bool Check(uint64_t id);

  private:
    static constexpr uint64_t kSize = 1024;
    uint64_t last_ = 0;
    bool any_ = false;
    uint64_t bits_[kSize / 64] = {};
};

// The server's UDP sessions by client session id, ended 300 s after their last datagram.
class UdpSessions {
  public:
    struct Session;
    std::shared_ptr<Session> Get(uint64_t id, const Key& userKey, const std::string& user, int64_t now,
                                 const ConfigPtr& config);

  private:
    std::mutex mu_;  // guards sessions_ and lastSweep_
    std::map<uint64_t, std::shared_ptr<Session>> sessions_;
    int64_t lastSweep_ = 0;
};

}  // namespace core::ssmethod::detail
