#pragma once

// Debian's shadowsocks-libev as a test peer: ss-server (with an optional SIP003 plugin such as
// simple-obfs), and ss-tunnel, its client that forwards one local port (TCP and UDP) to a fixed
// target through a server. Each runs on 127.0.0.1 with a free port while its object lives.

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/datagrams.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace tests::support {

struct SsOptions {
    std::string method;
    std::string password;
    std::string plugin;      // e.g. "obfs-server" or "obfs-local"; empty for none
    std::string pluginOpts;  // e.g. "obfs=http"
    bool udp = true;
    int mtu = 0;  // libev's --mtu, which sizes its datagram buffers; 0 keeps its default (about 2.7 KB)
};

// A method both sides implement, with or without a disguise ("", "http" or "tls").
struct LibevCase {
    std::string method;
    std::string obfs;
    // The case as a test name.
    std::string Name() const;
    // The ss-server settings of the case: its method, a password of its own, and obfs-server as
    // the plugin (without UDP) when the case has a disguise.
    SsOptions ServerOptions() const;
};
// How the test framework prints a case.
inline void PrintTo(const LibevCase& c, std::ostream* os) { *os << c.Name(); }
// Every AEAD and stream method of shadowsocks-libev, then a few of them behind each disguise.
std::vector<LibevCase> LibevCases();

// Whether the shadowsocks-libev programs (and simple-obfs, when asked) are installed.
bool HaveShadowsocksLibev(bool withObfs = false);

// ss-server, ss-local, or ss-tunnel forwarding 127.0.0.1:Port() to target ("127.0.0.1:port") through the
// server at serverPort.
class SsPeer {
  public:
    static core::Result<std::unique_ptr<SsPeer>> Server(const SsOptions& options);
    static core::Result<std::unique_ptr<SsPeer>> Tunnel(const SsOptions& options, uint16_t serverPort,
                                                        const std::string& target);
    // ss-local: a SOCKS5 server on 127.0.0.1:Port() that carries everything through the server.
    static core::Result<std::unique_ptr<SsPeer>> Local(const SsOptions& options, uint16_t serverPort);
    uint16_t Port() const { return port_; }

  private:
    static core::Result<std::unique_ptr<SsPeer>> Start(const std::string& program, const SsOptions& options,
                                                       std::vector<std::string> args,
                                                       const std::string& portFlag);
    TempDir dir_;
    uint16_t port_ = 0;
    Process process_;
};

// A UDP server on 127.0.0.1 that sends every datagram back to its sender.
class UdpEcho {
  public:
    UdpEcho();
    ~UdpEcho();
    uint16_t Port() const { return port_; }

  private:
    core::net::PacketConnPtr pc_;
    uint16_t port_ = 0;
    std::shared_ptr<core::runtime::Event> done_ = std::make_shared<core::runtime::Event>();
};

// nginx serving "/page.bin", a page of patterned bytes; one per test binary (nginx is null when it
// is not installed).
struct PageOrigin {
    TempDir root;
    std::string page;
    std::unique_ptr<Nginx> nginx;
    static PageOrigin& Shared();

  private:
    PageOrigin();
};

// Whether two addresses name one sender: the same port and IP (an IPv4-mapped one as its IPv4 form,
// and an unspecified one, a socket's bound to any address, as any), or, without an IP, the same text.
bool SameSender(const core::net::Addr& a, const core::net::Addr& b);

// pc's next datagram from `from`, passing over (into strays) those of other senders, until one comes
// or the read fails (pc's read deadline, say).
core::runtime::Task<core::net::ReadFromResult> ReadFromPeer(core::net::PacketConn& pc, std::span<uint8_t> b,
                                                            const core::net::AddrPtr& from,
                                                            StrayDatagrams& strays);

// One datagram written to `to` and the first answer read back from `to` (a datagram from any other
// sender is passed over, and named in err when no answer comes).
struct Exchanged {
    std::string data, from, err;  // the answer, its source, and the first error's message
};
core::runtime::Task<Exchanged> Exchange(core::net::PacketConn& pc, const core::net::AddrPtr& to,
                                        std::string msg);

// GET path over an HTTP/1.0 connection (already through whatever proxy); the body, read to the end.
// `ended`, when given, receives what ended the read and after how long, for a test's message.
core::runtime::Task<std::string> HttpGetBody(core::net::Conn& conn, const std::string& path,
                                             std::string* ended = nullptr);
// The same over HTTP/1.1, reading the answer's Content-Length bytes and leaving the connection open:
// the origin does not close, so no relay's limit on sending what it holds after its origin's end
// applies to the page.
core::runtime::Task<std::string> HttpGetBodyKeptOpen(core::net::Conn& conn, const std::string& path,
                                                     std::string* ended = nullptr);

// Opens `streams` connections to 127.0.0.1:port, all at once, then gets path over each in turn;
// gives how many bodies equal page byte for byte.
core::runtime::Task<int> ExactPagesAtOnce(uint16_t port, int streams, std::string path, std::string page);

// Gets path count times in turn, each over a new stream that dial() gives (a task of a result
// holding a pointer to a connection, say an outbound's DialContext); gives how many bodies equal
// page byte for byte. A failed dial ends the round.
template <class Dial>
core::runtime::Task<int> ExactPagesInTurn(Dial dial, int count, std::string path, std::string page) {
    int exact = 0;
    for (int i = 0; i < count; ++i) {
        auto conn = co_await dial();
        if (!conn) break;
        exact += co_await HttpGetBody(**conn, path) == page;
        (void)(*conn)->Close();
    }
    co_return exact;
}

}  // namespace tests::support
