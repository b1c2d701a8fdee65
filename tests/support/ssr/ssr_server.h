#pragma once

// A ShadowsocksR server on 127.0.0.1 for tests, written from the wire format: the server side of
// each obfuscation, the stream cipher, and the server side of each protocol (checking the client's
// authentication packet), then a relay to the target named by the first bytes. Datagrams on the
// same port number over UDP. Counts what it saw.

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/loopback/loopback.h"

namespace tests::support {

class SsrServer {
  public:
    struct Options {
        std::string cipher = "none";
        std::string password;
        std::string obfs = "plain";
        std::string protocol = "origin";
        std::string protocolParam;     // the user "id:key" the client must send, as the client's option
        bool replyFromDomain = false;  // UDP replies name their source as a domain
    };
    explicit SsrServer(Options options);
    ~SsrServer();
    uint16_t Port() const { return server_->Port(); }
    uint16_t UDPPort() const { return udpPort_; }

    std::atomic<int> streams{0}, authenticated{0}, refused{0}, datagrams{0};

    struct State;

  private:
    core::runtime::Task<void> serve(core::net::ConnPtr conn);
    Options options_;
    std::shared_ptr<State> state_;
    std::unique_ptr<LoopbackServer> server_;
    uint16_t udpPort_ = 0;
};

}  // namespace tests::support
