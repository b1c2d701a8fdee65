/*
 * One thread polls a wake pipe, the TCP listener, the UDP socket and each client, and does all the
 * work between polls. The client list lives inside that thread's function, so it needs no lock;
 * the counters are atomic because tests read them from outside. A connection first gets a
 * Challenge with the relay's public key and a fresh nonce, must answer with a Hello that proves
 * its key, and gets a Welcome. From then on its Send frames are passed on as Recv frames to the
 * client whose key they name.
 */
#include "tests/support/tailscale/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/transport/wireguard/noise.h"
#include "tests/support/loopback_tcp.h"

namespace tests::tailscale {

namespace relay = core::tailscale::relay;

namespace {

// State of one connection: seen is the address it was accepted from, sent back in the Welcome, and
// in holds received bytes that do not yet make a whole frame.
struct Client {
    int fd = -1;
    relay::Key nonce{}, key{};
    bool authed = false;
    core::netip::AddrPort seen;
    std::vector<uint8_t> in;
};

// Joins the header and both parts in one buffer so that the frame goes out through a single
// SendAll. The header's length leaves itself out: a 32-byte key and 100 bytes of payload give 132.
bool SendFrame(int fd, relay::FrameType t, const uint8_t* a, size_t an, const uint8_t* b = nullptr,
               size_t bn = 0) {
    std::vector<uint8_t> f(relay::kFrameHeader + an + bn);
    relay::PutFrameHeader(f.data(), t, an + bn);
    std::memcpy(f.data() + relay::kFrameHeader, a, an);
    if (bn) std::memcpy(f.data() + relay::kFrameHeader + an, b, bn);
    return tests::SendAll(fd, f.data(), f.size());
}

}  // namespace

RelayServer::RelayServer() {
    priv_ = core::wireguard::GeneratePrivateKey();
    pub_ = *core::wireguard::PublicKey(priv_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: cannot listen");
    // The UDP port of the TCP port's number may be another socket's (tests running side by side):
    // then another TCP port.
    for (int tries = 0; tries < 64 && udp_ < 0; ++tries) {
        // The listener of the failed try is closed before the next one replaces it, or its
        // descriptor would be lost.
        if (listen_ >= 0) ::close(listen_);
        listen_ = tests::ListenLoopbackTcp(port_);
        if (listen_ < 0) throw std::runtime_error("relay: cannot listen");
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port_);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ >= 0 && ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(udp_);
            // Back to -1, which is what makes the loop try again and what the check after it takes
            // for failure.
            udp_ = -1;
        }
    }
    if (udp_ < 0) throw std::runtime_error("relay: cannot bind its UDP port");
    // Started last: the thread reads the keys and descriptors without a lock, so they must be
    // final by now.
    thread_ = std::thread([this] { loop(); });
}

RelayServer::~RelayServer() {
    (void)!::write(wake_[1], "x", 1);
    // The byte written above ends the loop. The descriptors are closed only after the join, so the
    // thread does not poll a number that has been closed or reused.
    thread_.join();
    ::close(listen_);
    ::close(udp_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string RelayServer::PublicKeyBase64() const {
    return core::base64::Encode(core::base64::Encoding::kStd,
                                {reinterpret_cast<const char*>(pub_.data()), pub_.size()});
}

void RelayServer::loop() {
    std::vector<Client> clients;
    std::vector<uint8_t> buf(65536);
    // Erasing shifts the later clients and ends the life of references to this one, so callers
    // must move on at once. Only a refusal is counted; a plain disconnect is not.
    auto drop = [&](size_t i, bool refused) {
        if (refused) ++refused_;
        ::close(clients[i].fd);
        clients.erase(clients.begin() + long(i));
    };
    for (;;) {
        // Rebuilt on each round with three fixed entries first, so client i sits at index 3 + i.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {udp_, POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            Client c;
            c.fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (c.fd >= 0) {
                std::array<uint8_t, 4> ip;
                std::memcpy(ip.data(), &from.sin_addr, 4);
                c.seen = core::netip::AddrPort(core::netip::Addr::From4(ip), ntohs(from.sin_port));
                core::crypto::RandomBytes(c.nonce);
                if (SendFrame(c.fd, relay::FrameType::Challenge, pub_.data(), 32, c.nonce.data(), 32)) {
                    // The new client has no poll entry in this round, which is why the walk below
                    // takes its count from fds and not from clients.
                    clients.push_back(std::move(c));
                } else {
                    ::close(c.fd);
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // An empty, failed or unrecognised datagram gives no transaction id and is dropped
            // without an answer.
            std::optional<relay::TxID> tx =
                n > 0 ? relay::ParseAddrQuery(relay::ByteView(buf.data(), size_t(n))) : std::nullopt;
            if (tx) {
                std::array<uint8_t, 4> ip;
                std::memcpy(ip.data(), &from.sin_addr, 4);
                const relay::Bytes a = relay::AddrAnswer(
                    *tx, core::netip::AddrPort(core::netip::Addr::From4(ip), ntohs(from.sin_port)));
                ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        // Walked backwards so that a dropped client leaves the others' poll entries in place.
        for (size_t i = fds.size() - 3; i-- > 0;) {
            // Hang-ups and errors count too: the recv below then returns 0 or less and the client
            // is removed, where ignoring them would make poll return at once for ever.
            if (!(fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = clients[i];
            const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                drop(i, false);
                continue;
            }
            c.in.insert(c.in.end(), buf.begin(), buf.begin() + n);
            // Offset of the first byte not yet consumed. Frames are taken by moving it, and the
            // buffer is trimmed once after the loop, so body pointers stay valid meanwhile.
            size_t at = 0;
            bool bad = false;
            while (!bad && c.in.size() - at >= relay::kFrameHeader) {
                std::optional<relay::FrameHeader> h =
                    relay::ParseFrameHeader(relay::ByteView(c.in).subspan(at));
                if (!h) {
                    bad = true;
                    break;
                }
                // The rest of the frame has not arrived: with a length of 64 and 40 body bytes
                // here, all of it stays buffered for a later round.
                if (c.in.size() - at < relay::kFrameHeader + h->length) break;
                const uint8_t* body = c.in.data() + at + relay::kFrameHeader;
                at += relay::kFrameHeader + h->length;
                if (!c.authed) {
                    // Nothing but the proof before it holds.
                    if (h->type != relay::FrameType::Hello || h->length != 64) {
                        bad = true;
                        break;
                    }
                    relay::Key key, proof;
                    std::memcpy(key.data(), body, 32);
                    std::memcpy(proof.data(), body + 32, 32);
                    core::Result<relay::Key> secret = relay::SharedSecret(priv_, key);
                    // The expected proof is computed from the secret shared with the claimed key
                    // and this connection's nonce, so a proof made for another connection does not
                    // match.
                    if (!secret ||
                        !core::crypto::ConstantTimeEqual(relay::Proof(*secret, c.nonce, key, pub_), proof)) {
                        bad = true;
                        break;
                    }
                    c.key = key;
                    c.authed = true;
                    ++authenticated_;
                    uint8_t addr[relay::kMaxAddr];
                    const size_t an = relay::PutAddr(addr, c.seen);
                    if (!SendFrame(c.fd, relay::FrameType::Welcome, addr, an)) bad = true;
                    continue;
                }
                // A Send body starts with the 32-byte key of the receiver; exactly 32 means an
                // empty payload. Any other type after the Hello ends the connection.
                if (h->type != relay::FrameType::Send || h->length < 32) {
                    bad = true;
                    break;
                }
                // The first authenticated client with that key gets the datagram, even if several
                // share it. With no match it is dropped and the sender stays connected.
                for (Client& to : clients) {
                    if (!to.authed || std::memcmp(to.key.data(), body, 32) != 0) continue;
                    // Counted before it goes: a node that got it must find it counted.
                    ++forwarded_;
                    (void)SendFrame(to.fd, relay::FrameType::Recv, c.key.data(), 32, body + 32,
                                    h->length - 32);
                    break;
                }
            }
            if (bad) {
                drop(i, true);
                continue;
            }
            // Removes the consumed frames and keeps the start of an incomplete one.
            c.in.erase(c.in.begin(), c.in.begin() + long(at));
        }
    }
    for (Client& c : clients) ::close(c.fd);
}

}  // namespace tests::tailscale
