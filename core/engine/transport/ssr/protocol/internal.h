#pragma once

// The protocols' types, for the package's own files, its tests and the test server.

#include <array>
#include <mutex>
#include <string>

#include "core/engine/transport/shadowsocks/shadowstream/shadowstream.h"
#include "core/engine/transport/ssr/protocol/protocol.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace core::ssr::protocol {

extern const Error errAuthSHA1V4CRC32Error;    // "auth_sha1_v4 decode data wrong crc32"
extern const Error errAuthSHA1V4LengthError;   // "auth_sha1_v4 decode data wrong length"
extern const Error errAuthSHA1V4Adler32Error;  // "auth_sha1_v4 decode data wrong adler32"
extern const Error errAuthAES128MACError;      // "auth_aes128 decode data wrong mac"
extern const Error errAuthAES128LengthError;   // "auth_aes128 decode data wrong length"
extern const Error errAuthAES128ChksumError;   // "auth_aes128 decode data wrong checksum"
extern const Error errAuthChainLengthError;    // "auth_chain decode data wrong length"
extern const Error errAuthChainChksumError;    // "auth_chain decode data wrong checksum"

struct authData {
    uint8_t clientID[4] = {};
    uint32_t connectionID = 0;
    void putAuthData(Bytes& b) const;
    void putEncryptedData(Bytes& b, ByteView userKey, int padding1, int padding2,
                          std::string_view salt) const;
};

// The identifiers each connection of a proxy takes in turn.
class authDataTemplate {
  public:
    authData next();
    // For tests: the state next() starts from.
    void Set(authData d) {
        std::lock_guard lock(mutex_);
        d_ = d;
    }

  private:
    std::mutex mutex_;  // guards d_
    authData d_;
};

struct userData {
    Bytes userKey;
    uint8_t userID[4] = {};
};

uint32_t unixNow();

// The first call's head goes into the authentication packet, the rest in packets of at most chunk
// bytes.
template <class Auth, class Pack>
void encodeChunks(Bytes& buf, ByteView data, bool& hasSentHeader, size_t chunk, Auth auth, Pack pack) {
    if (!hasSentHeader) {
        const size_t head = getDataLength(data);
        auth(buf, data.first(head));
        data = data.subspan(head);
        hasSentHeader = true;
    }
    while (data.size() > chunk) {
        pack(buf, data.first(chunk));
        data = data.subspan(chunk);
    }
    if (!data.empty()) pack(buf, data);
}

// Moves everything once a framing error switched the reader to pass-through.
inline bool passThrough(bool rawTrans, Bytes& dst, Bytes& src) {
    if (!rawTrans) return false;
    dst.insert(dst.end(), src.begin(), src.end());
    src.clear();
    return true;
}

// The frames of auth_sha1_v4 and auth_aes128: a checked 2-byte length, a padding block whose first
// byte (or the 16-bit number behind 0xFF) says where the payload starts, and a 4-byte checksum. A
// failed header check empties src; a bad length or checksum also switches to pass-through.
struct frameRules {
    Error headerError, lengthError, checksumError;
};
template <class Frames>
Error decodeFrames(Bytes& dst, Bytes& src, bool& rawTrans, const frameRules& rules, Frames& f) {
    if (passThrough(rawTrans, dst, src)) return Error();
    size_t at = 0;
    Error err;
    auto fail = [&](const Error& e, bool raw) {
        err = e;
        rawTrans = rawTrans || raw;
        at = src.size();
    };
    while (src.size() - at >= 5) {
        const uint8_t* p = src.data() + at;
        if (!f.headerOK(p)) {
            fail(rules.headerError, false);
            break;
        }
        const size_t L = f.length(p);
        if (L < 7 || L > 8191) {
            fail(rules.lengthError, true);
            break;
        }
        if (src.size() - at < L) break;
        if (!f.checksumOK(p, L)) {
            fail(rules.checksumError, true);
            break;
        }
        f.accepted();
        const size_t pos = (p[4] == 0xff ? size_t(f.length16(p + 5)) : size_t(p[4])) + 4;
        if (pos > L - 4) {
            fail(rules.lengthError, true);
            break;
        }
        dst.insert(dst.end(), p + pos, p + L - 4);
        at += L;
    }
    src.erase(src.begin(), src.begin() + ptrdiff_t(at));
    return err;
}
// userKey followed by a packet counter: the key of one packet's MACs, kept per direction and
// rewritten in place for each packet.
inline Bytes packetKey(const Bytes& userKey, uint32_t id) {
    Bytes k = userKey;
    tools::AppendLE32(k, id);
    return k;
}
inline const Bytes& packetKey(Bytes& key, const Bytes& userKey, uint32_t id) {
    if (key.size() != userKey.size() + 4) key = packetKey(userKey, id);
    tools::PutLE32(key.data() + userKey.size(), id);
    return key;
}
// The padding block of auth_sha1_v4 (big-endian length) and auth_aes128 (little-endian).
void packRandData(Bytes& b, size_t r, bool bigEndian);

class origin final : public Protocol {
  public:
    Error Decode(Bytes& dst, Bytes& src) override;
    Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) const override { return b; }
    Error Encode(Bytes& buf, ByteView data) override;
    Error EncodePacket(Bytes& buf, ByteView data) const override;
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override { return pc; }
    net::ConnPtr StreamConn(net::ConnPtr c, Bytes) const override { return c; }
};

class authSHA1V4 final : public Protocol {
  public:
    explicit authSHA1V4(Base base)
        : base_(std::move(base)), template_(std::make_shared<authDataTemplate>()) {}
    Error Decode(Bytes& dst, Bytes& src) override;
    Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) const override { return b; }
    Error Encode(Bytes& buf, ByteView data) override;
    Error EncodePacket(Bytes& buf, ByteView data) const override;
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override { return pc; }
    net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const override;

    std::shared_ptr<authSHA1V4> Value(Bytes iv) const;
    void packData(Bytes& b, ByteView data) const;
    void packAuthData(Bytes& b, ByteView data) const;
    const Base& GetBase() const { return base_; }
    authDataTemplate& Template() const { return *template_; }

    bool hasSentHeader = false;  // send side
    bool rawTrans = false;       // receive side

  private:
    Base base_;
    std::shared_ptr<authDataTemplate> template_;
    authData authData_;
    Bytes iv_;
};

struct authAES128Function {
    std::string salt;
    tools::Mac (*hmac)(ByteView, ByteView);
    tools::Bytes (*hashDigest)(ByteView);
};

class authAES128 final : public Protocol {
  public:
    authAES128(Base base, const authAES128Function* f);
    Error Decode(Bytes& dst, Bytes& src) override;
    Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) const override;
    Error Encode(Bytes& buf, ByteView data) override;
    Error EncodePacket(Bytes& buf, ByteView data) const override;
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override;
    net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const override;

    std::shared_ptr<authAES128> Value(Bytes iv) const;
    void packData(Bytes& b, ByteView data, size_t fullLength);
    void packAuthData(Bytes& b, ByteView data);
    const userData& User() const { return *userData_; }
    const authAES128Function& Function() const { return *f_; }
    const Base& GetBase() const { return base_; }
    authDataTemplate& Template() const { return *template_; }

    bool hasSentHeader = false;  // send side
    uint32_t packID = 1;
    bool rawTrans = false;  // receive side
    uint32_t recvID = 1;

  private:
    Base base_;
    const authAES128Function* f_;
    std::shared_ptr<authDataTemplate> template_;
    std::shared_ptr<const userData> userData_;
    authData authData_;
    Bytes iv_;
    Bytes sendKey_, recvKey_;
};

// One direction of an auth_chain stream: its last hash, cipher, generator and counter.
struct chainSide {
    Bytes lastHash = Bytes(16);
    shadowstream::StreamPtr rc4;
    tools::XorShift128Plus random;
    uint32_t id = 1;
    Bytes key;  // the packet key of id
};

class authChainA : public Protocol {
  public:
    authChainA(Base base, std::string salt);
    // A stream or datagram value sharing the proxy's identifiers and user.
    authChainA(const authChainA& proxy, Bytes iv, bool stream);
    Error Decode(Bytes& dst, Bytes& src) override;
    Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> b) const override;
    Error Encode(Bytes& buf, ByteView data) override;
    Error EncodePacket(Bytes& buf, ByteView data) const override;
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override;
    net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const override;

    // A stream value; auth_chain_b builds its size lists here.
    virtual std::shared_ptr<authChainA> Value(Bytes iv) const;
    // The padding length of n bytes after hash h.
    virtual int randDataLength(int n, ByteView h, tools::XorShift128Plus& g) const;

    void packAuthData(Bytes& b, ByteView data);
    void packData(Bytes& b, ByteView data, chainSide& side);
    // Decodes what side's peer sent; the first packet loses its first two bytes when firstDrop.
    Error decodeData(Bytes& dst, Bytes& src, chainSide& side, bool firstDrop);
    // The RC4 key of a stream or datagram from a 16-byte hash.
    using RC4Key = std::array<uint8_t, 16>;
    RC4Key rc4Key(ByteView hash) const;
    const userData& User() const { return *userData_; }
    const Base& GetBase() const { return base_; }
    authDataTemplate& Template() const { return *template_; }

    bool hasSentHeader = false;
    bool rawTrans = false;
    chainSide send, recv;  // client: send is the client's side, recv the server's

  protected:
    Base base_;
    std::string salt_;
    std::shared_ptr<authDataTemplate> template_;
    std::shared_ptr<const userData> userData_;
    std::string userKeyB64_;  // the user key in Base64, the front of every RC4 key's text
    authData authData_;
    Bytes iv_;
};

class authChainB final : public authChainA {
  public:
    using authChainA::authChainA;
    std::shared_ptr<authChainA> Value(Bytes iv) const override;
    int randDataLength(int n, ByteView h, tools::XorShift128Plus& g) const override;
    void initDataSize();

    std::vector<int> dataSizeList, dataSizeList2;
};

int chainARandLength(int n, ByteView h, tools::XorShift128Plus& g);
// userKey and userID from protocol-param; hashed marks auth_aes128 (the key part hashed).
std::shared_ptr<const userData> initUserData(const Base& base, std::string_view salt,
                                             tools::Bytes (*hashDigest)(ByteView));

}  // namespace core::ssr::protocol
