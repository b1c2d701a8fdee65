#pragma once

// The gRPC "gun" transport: one proxied stream inside one gRPC-looking HTTP/2 call, a POST to
// "/<service>/Tun" whose request body carries the upstream bytes and whose response body the
// downstream ones, each chunk a gRPC message holding one protobuf bytes field. The client keeps a
// small pool of HTTP/2 connections and spreads streams over them; the server side is an HTTP/2
// request handler that hands each such call to a stream handler as a connection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/vmess/tls.h"

namespace core::gun {

using runtime::Task;

// "invalid length"
extern const Error ErrInvalidLength;

struct Config {
    std::string ServiceName;
    std::string UserAgent;
    std::string Host;      // the requests' authority
    int PingInterval = 0;  // seconds; 0: no health-check pings
};

// A service name beginning with "/" is the path itself; any other name n gives "/n/Tun".
std::string ServiceNameToPath(std::string_view serviceName);
// Bytes of v as an unsigned LEB128 varint.
size_t UVarintLen(uint64_t v);
// The message prefix of a payload of n bytes: flag, length, field tag, varint (6 + UVarintLen(n)).
size_t PutHeader(std::span<uint8_t> out, uint64_t n);

using DialFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr ctx, std::string network,
                                                          std::string address)>;

class Transport : public std::enable_shared_from_this<Transport> {
  public:
    // A new stream; the call runs in the background, so this never fails: dial, TLS and request
    // failures come from the stream's first read (and its writes once that is known).
    net::ConnPtr Dial();
    Error Close();
    int64_t Count() const { return count_.load(); }

    // The HTTP/2 connection, dialled when there is none usable.
    Task<Result<http2::ClientConnPtr>> Connection();

  private:
    friend std::shared_ptr<Transport> NewTransport(DialFunc, std::shared_ptr<const vmess::TLSConfig>, Config);
    Task<Result<http2::ClientConnPtr>> connect();

    DialFunc dial_;
    std::shared_ptr<const vmess::TLSConfig> tls_;
    Config config_;
    std::string path_;
    runtime::ContextPtr ctx_;  // every request runs under it; Close cancels it
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> count_{0};
    std::mutex mu_;  // guards conn_, connecting_, waiters_; never held across a wait
    http2::ClientConnPtr conn_;
    bool connecting_ = false;
    Error lastErr_;  // of the last connection attempt
    std::vector<std::function<void()>> waiters_;
};
using TransportPtr = std::shared_ptr<Transport>;

std::shared_ptr<Transport> NewTransport(DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls,
                                        Config config);

class Client {
  public:
    using Maker = std::function<TransportPtr()>;
    net::ConnPtr Dial();
    Error Close();
    size_t Transports() const;

  private:
    friend std::shared_ptr<Client> NewClient(Maker, int, int, int);
    mutable std::mutex mu_;  // guards transports_
    int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
    std::vector<TransportPtr> transports_;
    Maker maker_;
};

// With all three limits 0 every stream shares one connection.
std::shared_ptr<Client> NewClient(Client::Maker maker, int maxConnections, int minStreams, int maxStreams);

// The server side: calls for the service's path go to handler as streams (the call lasts as long
// as the handler runs); every other request goes to fallback, or gets 404 without one.
using StreamHandler = std::function<Task<void>(net::ConnPtr)>;
http2::Handler NewServerHandler(std::string serviceName, StreamHandler handler,
                                http2::Handler fallback = nullptr);

// Reads the payload bytes of one direction's messages from body: the prefix's flag and length are
// not checked, the varint alone gives the payload length. An end inside a prefix is a clean end.
class MessageReader {
  public:
    Task<net::IoResult> Read(net::Conn& body, std::span<uint8_t> p);

  private:
    uint64_t remain_ = 0;  // payload bytes of the current message not yet delivered
};

}  // namespace core::gun
