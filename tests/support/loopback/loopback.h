#pragma once

// Test helpers on 127.0.0.1: connected pairs, a server that runs a handler per connection, a tiny
// HTTP origin, and outside programs run as real peers. For tests only: the blocking calls here
// must not run on a runtime thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/component/auth/auth.h"

namespace tests {

using core::net::ConnPtr;
using core::runtime::Task;

core::netip::AddrPort Loopback(uint16_t port = 0);

struct ConnPair {
    ConnPtr client, server;
};
// A TCP connection over loopback, both ends.
ConnPair ConnectPair();

// A port that was free a moment ago, for programs that want one on their command line.
uint16_t FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);

// Accepts on 127.0.0.1 (a free port) and runs handler for each connection on the runtime. The
// destructor stops accepting, closes every connection it knows and waits for the handlers to end.
class LoopbackServer {
  public:
    using Handler = std::function<Task<void>(ConnPtr conn, LoopbackServer& server)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t Port() const;
    // Closes conn together with the server's own connections (handlers register what they dial).
    void Track(ConnPtr conn);
    // Accepted so far.
    int Accepted() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// An HTTP/1.1 origin that answers every request with 200 and body, then closes.
class HttpOrigin {
  public:
    explicit HttpOrigin(std::string body);
    uint16_t Port() const { return server_.Port(); }

  private:
    std::shared_ptr<const std::string> body_;
    LoopbackServer server_;
};

// Accepts exactly the given user names with their passwords.
core::auth::AuthenticatorPtr StaticUsers(std::map<std::string, std::string> users);

// size bytes of every value, the same on each call.
std::string PatternBody(size_t size);

struct ProgramResult {
    int exitCode = -1;  // -1 when it could not start or was killed at the time limit
    std::string out, err;
};
// Runs a program to its end (killed after timeout), capturing its output.
ProgramResult RunProgram(const std::vector<std::string>& args, std::chrono::seconds timeout);

// A program that runs while the object lives.
class Peer {
  public:
    Peer(const std::vector<std::string>& args);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool Running() const;
    // Whether this program itself holds a listening TCP socket on 127.0.0.1:port. A port found
    // free can be taken by another test's peer before this one binds it; then this one exits, and
    // a connect alone would reach the other.
    bool Listens(uint16_t port) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tests
