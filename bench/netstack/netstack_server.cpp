// Runs the userspace stack on a new TUN device (argv[1], MTU argv[2]) in the calling namespace and
// forwards what it terminates to the same port on 127.0.0.1. Prints "ready" once the device exists,
// and runs until its standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/task.h"
#include "platform/netstack/netstack.h"

namespace {

namespace net = core::net;
using core::runtime::Task;
using platform::netstack::AddrPort;

core::netip::AddrPort Loopback(uint16_t port) { return {core::netip::Addr::From4({127, 0, 0, 1}), port}; }

class Forwarder final : public platform::netstack::Handler {
  public:
    // Only spawns the task, so the stack's call does not wait for the dial.
    void NewConnection(net::ConnPtr conn, AddrPort, AddrPort destination) override {
        core::runtime::Spawn(Forward(std::move(conn), destination.Port()));
    }
    void NewPacketConnection(net::PacketConnPtr flow, AddrPort, AddrPort destination) override {
        core::runtime::Spawn(ForwardUdp(std::move(flow), destination));
    }

  private:
    static Task<void> Forward(net::ConnPtr c, uint16_t port) {
        auto up = co_await net::DialTCP(core::runtime::Context::Background(), Loopback(port));
        if (!up) {
            (void)c->Close();
            co_return;
        }
        co_await net::Relay(c, *up);
    }
    // The reply direction of one UDP flow. ForwardUdp passes the flow's original destination as
    // from, so each reply is written with the address the client sent to and not with 127.0.0.1.
    static Task<void> Back(net::PacketConnPtr sock, net::PacketConnPtr flow, net::AddrPtr from) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = co_await sock->ReadFrom(buf);
            if (r.err) break;
            if ((co_await flow->WriteTo({buf.data(), r.n}, from)).err) break;
        }
        (void)flow->Close();
    }
    // One socket per flow keeps the replies of different flows apart. This task carries datagrams
    // to the socket and Back carries them the other way; each closes, as it ends, the side the
    // other reads from, so that the other loop ends too.
    static Task<void> ForwardUdp(net::PacketConnPtr flow, AddrPort destination) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0, so the kernel picks a free port. Without a descriptor the bind is
        // skipped, and close is called only for one that was opened.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            if (fd >= 0) ::close(fd);
            (void)flow->Close();
            co_return;
        }
        auto sock = net::NewUDPConn(fd);
        auto target = net::UDPAddr(Loopback(destination.Port()));
        auto back = Back(sock, flow, net::UDPAddr(destination));
        core::runtime::Spawn(std::move(back));
        // 65,536 bytes hold the largest UDP payload, 65,507 bytes over IPv4, so no datagram is cut
        // short.
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = co_await flow->ReadFrom(buf);
            if (r.err) break;
            if ((co_await sock->WriteTo({buf.data(), r.n}, target)).err) break;
        }
        (void)sock->Close();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEVICE MTU\n", argv[0]);
        return 2;
    }
    auto fd = platform::netstack::OpenTun(argv[1]);
    if (!fd) {
        std::fprintf(stderr, "open %s: %s\n", argv[1], fd.Err().Message().c_str());
        return 1;
    }
    uint32_t mtu = uint32_t(std::stoul(argv[2]));
    // Null stands for both failures: a stack that could not be made and a device that could not be
    // attached. AttachDevice returns an error, which tests true on failure.
    auto stack = core::runtime::RunSync([&]() -> Task<platform::netstack::StackPtr> {
        platform::netstack::Options o;
        o.mtu = mtu;
        auto s = platform::netstack::NewStack(std::move(o), std::make_shared<Forwarder>());
        if (!s) co_return nullptr;
        if ((*s)->AttachDevice(*fd)) co_return nullptr;
        co_return *s;
    });
    if (!stack) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // Close runs as a task, so it has to come before the runtime is shut down.
    core::runtime::RunSync([&]() -> Task<void> {
        stack->Close();
        co_return;
    });
    core::runtime::Shutdown();
    return 0;
}
