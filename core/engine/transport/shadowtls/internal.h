#pragma once

// The record layer both sides share, and the pieces the tests and the fuzz target reach.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/transport/shadowtls/shadowtls.h"

struct evp_md_ctx_st;

namespace core::shadowtls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr size_t kHeaderLen = 5, kTagLen = 4, kV2TagLen = 8, kMaxPayload = 16384;
constexpr size_t kSessionIdLen = 32;

// A running HMAC-SHA1 whose sum can be taken without ending it; reset goes back to the key alone.
// Sum allocates nothing.
class Hmac {
  public:
    explicit Hmac(ByteView key);
    Hmac(Hmac&&) noexcept;
    Hmac& operator=(Hmac&&) noexcept;
    ~Hmac();
    void Reset();
    void Write(ByteView data);
    std::array<uint8_t, 20> Sum() const;

  private:
    evp_md_ctx_st *innerStart_ = nullptr, *outerStart_ = nullptr, *inner_ = nullptr, *scratch_ = nullptr;
};
Hmac NewHmac(const std::string& password);

// One whole record, header included; a short read fails with the reader's error.
Task<Result<Bytes>> readFrame(net::Conn& r);
std::array<uint8_t, 32> kdf(const std::string& password, ByteView serverRandom);
void hmacReset(Hmac& h, ByteView serverRandom, uint8_t label);
bool verifyApplicationData(ByteView frame, Hmac& h, bool chain);
bool isServerHelloSupportTLS13(ByteView frame);
// The 31-byte alert: 15 03 03 00 1A and 26 random bytes.
Task<void> sendAlert(net::Conn& w);

// Version 3: the hello's session id tag.
Error generateSessionID(const std::string& password, ByteView clientHello, std::span<uint8_t> sessionId);

// Server-side hello checks: the server name, and the user whose password signed the session id.
Result<std::string> extractServerName(ByteView frame);
Result<const User*> verifyClientHello(ByteView frame, const std::vector<User>& users);

// A wrapper that passes everything but reading and writing to the connection below.
class passConn : public net::Conn {
  public:
    explicit passConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
    Error Close() override { return conn_->Close(); }
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }

  protected:
    net::ConnPtr conn_;
};

// Version 2 record framing, both sides. A client's first write carries the tag in front.
class shadowConn final : public passConn {
  public:
    shadowConn(net::ConnPtr conn, std::optional<std::array<uint8_t, kV2TagLen>> firstTag = std::nullopt,
               Bytes firstData = {});
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;

  private:
    Task<net::IoResult> writeRecords(std::span<const uint8_t> p);
    std::optional<std::array<uint8_t, kV2TagLen>> firstTag_;
    Bytes pending_;  // data that came with the server's tag
    size_t pendingOff_ = 0;
    size_t readRemaining_ = 0;
    std::array<uint8_t, kHeaderLen> readHeader_{};
    size_t readHeaderOffset_ = 0;
};

// Version 3 data records, both sides: a chained 4-byte tag in front of each payload.
// Writes and the reader's alerts share writeMu_, so an alert never lands inside a record.
class verifiedConn final : public passConn {
  public:
    verifiedConn(net::ConnPtr conn, Hmac hmacAdd, Hmac hmacVerify, std::optional<Hmac> hmacIgnore,
                 Bytes firstData = {});
    ~verifiedConn() override;
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;

  private:
    Task<Error> readRecord();
    Task<void> alert();
    void releaseRecord();
    runtime::AsyncMutex writeMu_;
    Hmac hmacAdd_, hmacVerify_;
    std::optional<Hmac> hmacIgnore_;
    Bytes first_;  // the payload that came with the handshake
    size_t firstOff_ = 0;
    // Reading: a record's header, then a pooled buffer taken once its length is known, into which
    // each read takes whatever has arrived, so that one read may bring several records. The
    // buffer goes back once nothing in it is left, so an idle connection waits holding none.
    // Reads that end early resume where they stopped.
    std::array<uint8_t, kHeaderLen> header_{};
    size_t headerGot_ = 0;
    pool::Bytes in_;
    size_t inOff_ = 0, inLen_ = 0;            // bytes read and not yet taken as a record
    size_t frameOff_ = 0, frameLen_ = 0;      // the record readRecord took
    size_t pendingOff_ = 0, pendingEnd_ = 0;  // payload of an accepted record not yet served
};

// A connection that remembers the ShadowTLS user who opened it.
class authenticatedConn final : public passConn {
  public:
    authenticatedConn(net::ConnPtr conn, std::string user) : passConn(std::move(conn)), user_(std::move(user)) {}
    const std::string& user() const { return user_; }
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

  private:
    std::string user_;
};

}  // namespace core::shadowtls
