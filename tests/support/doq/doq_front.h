#pragma once

// Fronts of the test's own for DNS over QUIC and over HTTP/3 (no resolver in Debian speaks either):
// the core's QUIC wrapper on 127.0.0.1 with the test's certificate, passing each query over UDP to a
// real resolver (dnsmasq, unbound) and its answer back, or answering names of their own. They run
// on the runtime's loops of the test process and record what reached them.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "tests/support/tls_peers.h"

namespace tests::doq {

enum class Answer {
    Forward,  // the resolver's answer
    Empty,    // a length of 0 and nothing else
    Garbage,  // a length and bytes that are no DNS message
    Silent,   // nothing: the query waits until its asker gives up
    Local,    // the front's own A records (SetLocal) as the resolver's local data, the rest forwarded
};

struct Seen {
    std::vector<uint16_t> ids;        // the id of every query, in arrival order
    std::vector<std::string> alpns;   // the protocol of every connection
    size_t connections = 0;
    size_t early = 0;                 // connections whose client's early data was taken
};

class Front {
  public:
    // doh3: HTTP/3 with GET requests carrying "dns=" (base64url) instead of RFC 9250 streams.
    // early: 0-RTT data is taken (else refused). port 0: a free one.
    static core::Result<std::unique_ptr<Front>> Start(const support::TestPki& pki, std::string upstream,
                                                      bool doh3 = false, bool early = false, uint16_t port = 0);
    ~Front();
    uint16_t Port() const { return port_; }
    void SetAnswer(Answer a);
    // The A record a name (fully qualified) is answered with in Answer::Local, with a TTL of 60.
    void SetLocal(std::string name, std::array<uint8_t, 4> addr);
    Seen Snapshot() const;
    // Closes every connection with code 0 and the socket; Restart serves the same port again.
    void Stop();
    core::Error Restart();

    struct State;

  private:
    Front() = default;
    std::shared_ptr<State> s_;
    uint16_t port_ = 0;
};

}  // namespace tests::doq
