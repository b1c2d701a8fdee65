#pragma once

// Network namespaces for tests: a client and a server namespace joined by point-to-point links with
// addresses of both families, optionally with an added delay on one link. Everything is removed
// when the Topology is destroyed; namespaces left behind by a crashed test are removed by the next
// one.
//
// Sockets belong to the namespace of the thread that creates them. To run the core's runtime on
// the client side, stop it, enter the client namespace on the test's main thread, and stop it again
// before leaving (its threads inherit the namespace of the thread that starts them):
//
//   core::runtime::Shutdown();
//   tests::netns::ScopedEnter enter(topo.Client());
//   ... RunSync(...) ...
//   core::runtime::Shutdown();

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tests::netns {

// Why namespaces cannot be used here (not root, no `ip`, or a namespace that cannot be made, given
// a veth pair, configured with `ip -n` or entered); empty when they can. Tests call
// GTEST_SKIP() << Unsupported() when it is not empty. Checked once per process.
std::string Unsupported();
// The same check, made afresh on every call.
std::string CheckUnsupported();

// Why a link cannot be delayed here (neither netem nor TUN devices); empty when it can.
std::string DelayUnsupported();

// Runs a program without a shell; throws std::runtime_error with its output when it fails.
std::string Exec(const std::vector<std::string>& argv);

class Namespace {
  public:
    // Runs `ip netns add` and brings lo up; when that fails, removes the namespace and throws.
    explicit Namespace(std::string name);
    ~Namespace();  // runs `ip netns del`
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    const std::string& Name() const { return name_; }
    int Fd() const { return fd_; }
    // Runs fn on a new thread inside the namespace and waits for it; sockets and devices it creates
    // stay in the namespace. Rethrows what fn throws.
    void Run(const std::function<void()>& fn) const;
    // `ip -n <name> args...`
    std::string Ip(std::vector<std::string> args) const;

  private:
    std::string name_;
    int fd_ = -1;
};

// Enters a namespace on the calling thread; returns to the previous one when destroyed.
class ScopedEnter {
  public:
    explicit ScopedEnter(const Namespace& ns);
    ~ScopedEnter();
    ScopedEnter(const ScopedEnter&) = delete;
    ScopedEnter& operator=(const ScopedEnter&) = delete;

  private:
    int previous_ = -1;
};

struct LinkSpec {
    std::vector<std::string> clientAddrs;  // "10.201.1.1/24", "fd01:1::1/64"
    std::vector<std::string> serverAddrs;
    // Added to every packet from the server to the client (so to a connect's round trip).
    std::chrono::milliseconds delay{0};
};

class DelayLine;

class Topology {
  public:
    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    Namespace& Client() { return *client_; }
    Namespace& Server() { return *server_; }

    // Adds a link and gives the name of its client-side interface. A delayed link uses the netem
    // queueing discipline where the kernel has it, and otherwise a pair of TUN devices whose packets
    // this process forwards after the delay.
    std::string AddLink(const LinkSpec& link);

  private:
    std::string prefix_;
    std::unique_ptr<Namespace> client_, server_;
    std::vector<std::unique_ptr<DelayLine>> lines_;
    int links_ = 0;
};

// A TCP server in a namespace, listening on [::]:port (both families), that accepts connections on
// its own thread, reads them until they close, and records their peers.
class TCPServer {
  public:
    explicit TCPServer(const Namespace& ns, uint16_t port = 0);
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    uint16_t Port() const { return port_; }
    // Peer addresses ("10.201.1.1" or "fd01:1::1", IPv4-mapped shown as IPv4) in accept order.
    std::vector<std::string> Accepted() const;
    // Peers whose connections the client has closed, in the order they closed.
    std::vector<std::string> Closed() const;
    // Waits until pred() holds or timeout passes; gives pred().
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  private:
    void loop();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mu_;  // guards accepted_ and closed_
    mutable std::condition_variable cv_;
    std::vector<std::string> accepted_, closed_;
    std::thread thread_;
};

// A UDP socket in a namespace on [::]:port (both families).
class UDPServer {
  public:
    explicit UDPServer(const Namespace& ns, uint16_t port = 0);
    ~UDPServer();
    UDPServer(const UDPServer&) = delete;
    UDPServer& operator=(const UDPServer&) = delete;

    uint16_t Port() const { return port_; }
    struct Datagram {
        std::string peer;  // as in TCPServer::Accepted
        std::string data;
    };
    // The next datagram, or none within timeout.
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A UDP echo in a namespace on [::]:port (both families): every datagram goes back to its sender,
// on a thread of its own, until destroyed.
class UDPEcho {
  public:
    UDPEcho(const Namespace& ns, uint16_t port);
    ~UDPEcho();
    UDPEcho(const UDPEcho&) = delete;
    UDPEcho& operator=(const UDPEcho&) = delete;

  private:
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace tests::netns
