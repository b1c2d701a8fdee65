/*
 * One thread carries datagrams between framed TCP connections and plain UDP sockets, pairing each
 * accepted connection with a socket of its own. Its poll loop waits on the wake-up pipe, the
 * listener and both descriptors of each client; per round it turns at most one datagram per client
 * into a frame, and unpacks the whole frames that have arrived over TCP. The client list belongs
 * to that loop alone, while other threads read the atomic counters and the port, which is fixed
 * before the thread starts.
 */
#include "tests/support/zerotier/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/engine/transport/zerotier/wire.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/zerotier/standin.h"

namespace tests::zerotier {

namespace wire = core::zerotier::wire;
using core::netip::AddrPort;

namespace {

struct Client {
    int tcp = -1;
    int udp = -1;
    // TCP bytes not yet consumed as frames; a stream may cut a frame anywhere.
    std::vector<uint8_t> in;
};

}  // namespace

TcpRelay::TcpRelay() {
    listen_ = BindLoopback(SOCK_STREAM, port_, wake_);
    thread_ = std::thread([this] { loop(); });
}

TcpRelay::~TcpRelay() {
    (void)!::write(wake_[1], "x", 1);
    // The wake-up byte is never read, so poll sees it even when it was written between two polls.
    // Joining first keeps the loop from using descriptors that are already closed.
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpRelay::loop() {
    std::vector<Client> clients;
    std::vector<uint8_t> buf(65536);
    auto drop = [&](size_t i) {
        ::close(clients[i].tcp);
        ::close(clients[i].udp);
        clients.erase(clients.begin() + long(i));
    };
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        for (const Client& c : clients) {
            fds.push_back({c.tcp, POLLIN, 0});
            fds.push_back({c.udp, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            Client c;
            c.tcp = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // Left unbound: the first sendto gives it a port that it keeps, so replies reach the
            // connection that caused them.
            c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (c.tcp >= 0 && c.udp >= 0) {
                ++connections_;
                clients.push_back(std::move(c));
            } else {
                if (c.tcp >= 0) ::close(c.tcp);
                if (c.udp >= 0) ::close(c.udp);
            }
        }
        // Walked backwards so that a dropped client leaves the others' poll entries in place.
        for (size_t i = (fds.size() - 2) / 2; i-- > 0;) {
            // Client i owns entries 2 + 2i and 3 + 2i, so client 1 has fds[4] and fds[5]. The
            // count comes from fds because a client accepted in this round has no entries yet.
            const pollfd& t = fds[2 + 2 * i];
            const pollfd& u = fds[3 + 2 * i];
            Client& c = clients[i];
            if (u.revents & POLLIN) {
                sockaddr_in sa{};
                socklen_t len = sizeof sa;
                const ssize_t n = ::recvfrom(c.udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
                // Empty or oversized datagrams are skipped and the connection stays up.
                if (n > 0 && size_t(n) <= wire::kMaxPacket) {
                    std::array<uint8_t, 4> ip;
                    std::memcpy(ip.data(), &sa.sin_addr, 4);
                    core::zerotier::Bytes frame;
                    wire::PutRelayFrame(frame, AddrPort(core::netip::Addr::From4(ip), ntohs(sa.sin_port)),
                                        core::zerotier::ByteView(buf.data(), size_t(n)));
                    if (!tests::SendAll(c.tcp, frame.data(), frame.size())) {
                        drop(i);
                        // The erase has invalidated c, so nothing below may run for this client.
                        continue;
                    }
                    ++frames_;
                }
            }
            // Hang-ups and errors also go through recv, whose result of zero or less drops the
            // client.
            if (t.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(c.tcp, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    drop(i);
                    continue;
                }
                c.in.insert(c.in.end(), buf.begin(), buf.begin() + n);
                size_t at = 0;
                bool bad = false;
                for (;;) {
                    std::optional<wire::RelayFrame> f =
                        wire::ParseRelayFrame(core::zerotier::ByteView(c.in.data() + at, c.in.size() - at));
                    if (!f) {
                        bad = true;
                        break;
                    }
                    // No whole frame is left; the remainder waits in c.in for more bytes.
                    if (f->size == 0) break;
                    at += f->size;
                    const core::netip::Addr a = f->peer.Address().Unmap();
                    // The UDP socket is IPv4 only. The frame is already consumed by now, so it is
                    // skipped without being counted.
                    if (!a.Is4()) continue;
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    const auto b = a.As4();
                    std::memcpy(&to.sin_addr, b.data(), 4);
                    to.sin_port = htons(f->peer.Port());
                    ::sendto(c.udp, f->packet.data(), f->packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                    ++frames_;
                }
                // Frames ahead of the malformed one have already been sent.
                if (bad) {
                    drop(i);
                    continue;
                }
                c.in.erase(c.in.begin(), c.in.begin() + long(at));
            }
        }
    }
    for (Client& c : clients) {
        ::close(c.tcp);
        ::close(c.udp);
    }
}

}  // namespace tests::zerotier
