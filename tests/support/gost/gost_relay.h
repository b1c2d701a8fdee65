#pragma once

// A GOST relay server on 127.0.0.1 for tests, written from the wire format alone: it reads one
// request of typed features, checks the user when it has one, answers with a status and then
// relays to the target (raw bytes for TCP, 2-byte-length datagrams for UDP), optionally inside
// TLS and one smux stream. Counts what it saw. Beside it, GOST's WebSocket tunnel: the upgrade,
// optionally in TLS, then the stream (or each stream of an smux session) relayed to one target.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/loopback/loopback.h"

namespace core::stdtls {
struct Config;
}

namespace tests::support {

class GostRelayServer {
  public:
    struct Options {
        std::optional<std::pair<std::string, std::string>> user;  // required credentials
        std::string forward;  // fixed target "ip:port"; requests must then carry no address
        bool mux = false;     // the relay runs in the first stream of an smux session
        std::shared_ptr<const core::stdtls::Config> tls;  // a TLS server below all of it when set
    };
    explicit GostRelayServer(Options options);
    ~GostRelayServer();
    uint16_t Port() const { return server_->Port(); }

    std::atomic<int> requests{0}, refused{0};
    std::atomic<bool> sawAddress{false};  // some request carried the address feature

  private:
    core::runtime::Task<void> serve(core::net::ConnPtr conn);
    Options options_;
    std::unique_ptr<LoopbackServer> server_;
};

class GostWebsocketServer {
  public:
    struct Options {
        std::string target;  // "ip:port" every stream is relayed to
        bool mux = false;    // streams of an smux session over the WebSocket, not the WebSocket itself
        std::shared_ptr<const core::stdtls::Config> tls;
    };
    explicit GostWebsocketServer(Options options);
    ~GostWebsocketServer();
    uint16_t Port() const { return server_->Port(); }

    std::atomic<int> upgrades{0}, streams{0};

  private:
    core::runtime::Task<void> serve(core::net::ConnPtr conn);
    core::runtime::Task<void> relay(core::net::ConnPtr stream);
    Options options_;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace tests::support
