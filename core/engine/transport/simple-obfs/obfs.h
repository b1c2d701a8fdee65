#pragma once

// The simple-obfs disguises: HTTP mode (the first payload travels as the body of a WebSocket upgrade
// request, the answer's first payload behind a 101 response; then raw bytes) and TLS mode (the
// first payload in a ClientHello's session ticket, the answer's behind a ServerHello, then
// application-data records). Nothing is encrypted or checked; the wrappers only change the look.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/pool/pool.h"

namespace core::obfs {

using runtime::Task;

// What every disguise forwards unchanged to the connection it wraps.
class ObfsConn : public net::ExtendedConn {
  public:
    explicit ObfsConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    Error Close() override { return inner_->Close(); }
    Error CloseWrite() override { return inner_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return inner_; }

  protected:
    net::ConnPtr inner_;
};

class HTTPObfs final : public ObfsConn {
  public:
    HTTPObfs(net::ConnPtr inner, std::string host, std::string port)
        : ObfsConn(std::move(inner)), host_(std::move(host)), port_(std::move(port)) {}
    ~HTTPObfs() override;
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;

  private:
    std::string host_, port_;
    pool::Bytes left_;
    size_t leftStart_ = 0, leftEnd_ = 0;
    bool firstRequest_ = true, firstResponse_ = true;
};

class HTTPObfsServer final : public ObfsConn {
  public:
    explicit HTTPObfsServer(net::ConnPtr inner) : ObfsConn(std::move(inner)) {}
    ~HTTPObfsServer() override;
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;

  private:
    pool::Bytes left_;  // the request's body and the bytes behind it
    size_t leftStart_ = 0, leftEnd_ = 0;
    bool firstRequest_ = true, firstResponse_ = true, refused_ = false;
};

// The record reader of both TLS sides: bytes to skip, a 2-byte length, then a payload delivered
// (or, for the server name, thrown away). The same steps serve Read and TryRead.
class TLSRecordReader {
  public:
    TLSRecordReader(size_t firstSkip, bool server) : skip_(firstSkip), server_(server) {}
    // Where the next bytes of the inner connection go.
    std::span<uint8_t> Target(std::span<uint8_t> p);
    // n bytes arrived in Target; returns how many of them are payload for the caller.
    size_t Consumed(size_t n);

  private:
    void RecordDone();
    size_t skip_;
    bool server_;
    int stage_ = 0;  // server: 0 session ticket, 1 server name, 2 records
    uint8_t len_[2] = {};
    size_t lenHave_ = 0;
    size_t remain_ = 0;
    bool inPayload_ = false, discard_ = false;
    uint8_t scratch_[256];
};

class TLSObfs final : public ObfsConn {
  public:
    TLSObfs(net::ConnPtr inner, std::string server)
        : ObfsConn(std::move(inner)), server_(std::move(server)), reader_(105, false) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;
    size_t FrontHeadroom() const override { return 5; }

  private:
    std::string server_;
    TLSRecordReader reader_;
    bool firstRequest_ = true;
};

class TLSObfsServer final : public ObfsConn {
  public:
    explicit TLSObfsServer(net::ConnPtr inner) : ObfsConn(std::move(inner)), reader_(140, true) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;
    size_t FrontHeadroom() const override { return 5; }

  private:
    TLSRecordReader reader_;
    bool firstResponse_ = true;
};

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port);
net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn);
net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server);
net::ConnPtr NewTLSObfsServer(net::ConnPtr conn);

// The clock of the ClientHello's time field (the NTP-corrected clock once it exists).
void SetClock(std::function<int64_t()> unixSeconds);

// The records the wrappers send, for tests.
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server);
std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> data);

}  // namespace core::obfs
