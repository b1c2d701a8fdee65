/*
 * One thread reads packets from a loopback UDP socket and answers them, while test threads change
 * the answers and wait for nodes to appear. A Hello that proves its key creates or refreshes a
 * member with its shared key and last endpoint; other verbs addressed here are handled only when
 * they open with the key of a known member. Packets for other addresses are forwarded without
 * being opened. The maps and the packet counter share mu_, which methods ending in Locked expect
 * the caller to hold. Set, Refuse and Push send from the calling thread through the same socket.
 */
#include "tests/support/zerotier/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tests::zerotier {

namespace wire = zt::wire;
using core::netip::AddrPort;

// The port is left at zero in the bind, so the kernel picks one, and getsockname then tells which;
// port receives it in host byte order. The caller owns the returned socket and both pipe ends: its
// thread polls wake[0], and a byte written to wake[1] stops it.
int BindLoopback(int type, uint16_t& port, int wake[2]) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        throw std::runtime_error("ZeroTier test peer: cannot bind a loopback socket");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("ZeroTier test peer: pipe");
    return fd;
}

StandIn::StandIn() : identity_(zt::Identity::Generate()) {
    fd_ = BindLoopback(SOCK_DGRAM, port_, wake_);
    // Started last, because loop() reads the identity, socket and pipe without a lock; they are
    // not reassigned afterwards.
    thread_ = std::thread([this] { loop(); });
}

StandIn::~StandIn() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

zt::World StandIn::Planet() const {
    zt::World w;
    w.kind = zt::World::Kind::Planet;
    w.id = 0x5a5a5a5a;
    w.timestamp = 1;
    zt::Root r;
    // Only the address and public key are copied; the third field stays empty.
    r.identity = zt::Identity{identity_.address, identity_.publicKey, {}};
    r.endpoints.emplace_back(*core::netip::ParseAddr("127.0.0.1"), port_);
    w.roots.push_back(r);
    return w;
}

zt::World StandIn::Moon(uint64_t id) const {
    zt::World w = Planet();
    w.kind = zt::World::Kind::Moon;
    w.id = id;
    return w;
}

void StandIn::AddMoon(zt::World moon) {
    std::lock_guard lock(mu_);
    // A moon added earlier under the same ID is replaced.
    moons_[moon.id] = std::move(moon);
}

void StandIn::WritePlanet(const std::filesystem::path& path) const {
    const zt::Bytes b = Planet().Serialize();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

void StandIn::Set(zt::NetworkID network, zt::Address member, zt::NetworkConfig config) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[{network, member}];
    e.answer = Answer::Config;
    // The network argument overrides any ID the caller left in config.
    config.id = network;
    e.config = std::move(config);
    // The others on the network need a new answer too, since their member lists now include this
    // member.
    pushAllLocked(network);
}

void StandIn::Refuse(zt::NetworkID network, zt::Address member, Answer answer, zt::AuthInfo auth) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[{network, member}];
    e.answer = answer;
    e.auth = std::move(auth);
    // A refused member drops out of the lists that answerLocked builds, so the others are answered
    // again as well.
    pushAllLocked(network);
}

void StandIn::pushAllLocked(zt::NetworkID network) {
    // Every member heard so far learns the new member list (and its own answer) at once.
    for (auto& [key, entry] : entries_) {
        if (key.first != network) continue;
        // A member that has an entry but has not yet sent a Hello is passed over; it gets its
        // answer when it asks.
        auto m = members_.find(key.second);
        if (m != members_.end()) answerLocked(network, m->second);
    }
}

void StandIn::Push(zt::NetworkID network, zt::Address member) {
    std::lock_guard lock(mu_);
    auto it = members_.find(member);
    if (it != members_.end()) answerLocked(network, it->second);
}

void StandIn::ReportCollision(zt::Address member) {
    std::lock_guard lock(mu_);
    auto it = members_.find(member);
    if (it == members_.end()) return;
    // An error body starts with the verb it answers, followed by the error code.
    zt::Bytes body{uint8_t(wire::Verb::Hello), uint8_t(wire::ErrorCode::IdentityCollision)};
    sendLocked(it->second, wire::Verb::Error, body);
}

std::set<zt::Address> StandIn::Members() const {
    std::lock_guard lock(mu_);
    std::set<zt::Address> out;
    for (const auto& [a, m] : members_) out.insert(a);
    return out;
}

bool StandIn::WaitForMember(zt::Address member, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The wait releases mu_, which lets handle() add the member. On timeout the result is whether
    // the member is known by then.
    return cv_.wait_for(lock, timeout, [&] { return members_.count(member) != 0; });
}

std::set<zt::Address> StandIn::WaitForMembers(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The outcome of the wait is ignored: after a timeout the set may hold fewer than count
    // members, so callers check its size.
    cv_.wait_for(lock, timeout, [&] { return members_.size() >= count; });
    std::set<zt::Address> out;
    for (const auto& [a, m] : members_) out.insert(a);
    return out;
}

void StandIn::sendTo(const AddrPort& to, const zt::Bytes& packet) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const auto b = to.Address().Unmap().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    sa.sin_port = htons(to.Port());
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void StandIn::sendLocked(Member& m, wire::Verb verb, const zt::Bytes& body) {
    // Without a shared key nothing can be sealed, so the packet is silently not sent.
    if (!m.key) return;
    zt::Bytes out;
    wire::Seal(*m.key, {m.identity.address, identity_.address, verb, wire::NextCounter(counter_)}, body, out);
    sendTo(m.endpoint, out);
}

void StandIn::answerLocked(zt::NetworkID network, Member& m) {
    auto it = entries_.find({network, m.identity.address});
    zt::Bytes body;
    // A member with no entry is treated as NotFound. The refusal is 10 bytes: the verb, the error
    // code and the 8-byte network ID.
    if (it == entries_.end() || it->second.answer == Answer::NotFound || it->second.answer == Answer::AccessDenied) {
        body.push_back(uint8_t(wire::Verb::ConfigRequest));
        const bool denied = it != entries_.end() && it->second.answer == Answer::AccessDenied;
        body.push_back(uint8_t(denied ? wire::ErrorCode::AccessDenied : wire::ErrorCode::NotFound));
        wire::PutUint(body, network, 8);
        sendLocked(m, wire::Verb::Error, body);
        return;
    }
    const Entry& e = it->second;
    if (e.answer == Answer::AuthRequired) {
        body.push_back(uint8_t(wire::Verb::ConfigRequest));
        body.push_back(uint8_t(wire::ErrorCode::AuthRequired));
        wire::PutUint(body, network, 8);
        // The sign-in details follow the same 10-byte head as JSON text.
        nlohmann::json j{{"issuer", e.auth.issuerURL}, {"client", e.auth.clientID}, {"state", e.auth.state},
                         {"nonce", e.auth.nonce}};
        const std::string s = j.dump();
        body.insert(body.end(), s.begin(), s.end());
        sendLocked(m, wire::Verb::Error, body);
        return;
    }
    // Works on a copy, so the stored configuration keeps what the test gave. The list is rebuilt
    // for each answer: with members 1 and 2 configured and 3 refused, it is {1, 2}.
    zt::NetworkConfig c = e.config;
    c.members.clear();
    for (const auto& [key, other] : entries_) {
        if (key.first == network && other.answer == Answer::Config) c.members.push_back(key.second);
    }
    body.push_back(uint8_t(wire::Verb::ConfigRequest));
    wire::PutUint(body, network, 8);
    const std::string s = c.Serialize();
    body.insert(body.end(), s.begin(), s.end());
    sendLocked(m, wire::Verb::Ok, body);
}

// Runs on the loop's thread for each datagram. Whatever fails to parse, authenticate or match is
// dropped without a reply, except a Hello whose address another key already holds.
void StandIn::handle(const uint8_t* data, size_t n, const AddrPort& from) {
    zt::ByteView packet(data, n);
    std::optional<wire::Header> h = wire::ParseHeader(packet);
    if (!h) return;
    std::unique_lock lock(mu_);
    if (h->destination != identity_.address) {
        // Relayed unchanged to the member's last endpoint.
        auto it = members_.find(h->destination);
        if (it == members_.end()) return;
        sendTo(it->second.endpoint, zt::Bytes(data, data + n));
        ++relayed_;
        auto src = members_.find(h->source);
        if (src == members_.end() || !src->second.key) return;
        const auto now = std::chrono::steady_clock::now();
        // The ordered pair makes both directions share one entry: 7 to 3 and 3 to 7 both use {3,
        // 7}.
        auto& last = introduced_[std::minmax(h->source, h->destination)];
        // A default time_point means the pair was never introduced. After an introduction at 10 s,
        // a packet at 12 s is only relayed, and one at 15 s introduces the pair again.
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(5)) return;
        last = now;
        auto introduce = [this](Member& to, const Member& other) {
            zt::Bytes body;
            // The peer's 5-byte address comes first, then the endpoint it was last heard from.
            wire::PutUint(body, other.identity.address, 5);
            wire::PutAddrPort(body, other.endpoint);
            sendLocked(to, wire::Verb::Rendezvous, body);
        };
        introduce(src->second, it->second);
        introduce(it->second, src->second);
        return;
    }
    zt::Bytes body;
    if (h->verb == wire::Verb::Hello) {
        zt::ByteView pub = wire::HelloPublicKey(packet);
        // The address must follow from the public key, so a sender cannot claim one that its key
        // does not yield.
        if (pub.empty() || zt::DeriveAddress(pub) != h->source) return;
        core::Result<core::crypto::Aead> key = wire::SharedKey(identity_, pub);
        if (!key || !wire::OpenHello(*key, packet, body)) return;
        // Reached only after the Hello has opened, so a bad one adds no member. An empty public
        // key below marks an entry just created.
        Member& m = members_[h->source];
        if (!m.identity.publicKey.empty() && !std::equal(pub.begin(), pub.end(), m.identity.publicKey.begin(),
                                                         m.identity.publicKey.end())) {
            // Someone else holds this address: tell the newcomer.
            Member other{zt::Identity{h->source, zt::Bytes(pub.begin(), pub.end()), {}}, from, std::move(*key)};
            // Sealed through a temporary member with the newcomer's key and endpoint; the member
            // that holds the address stays unchanged.
            sendLocked(other, wire::Verb::Error,
                       zt::Bytes{uint8_t(wire::Verb::Hello), uint8_t(wire::ErrorCode::IdentityCollision)});
            return;
        }
        m.identity = zt::Identity{h->source, zt::Bytes(pub.begin(), pub.end()), {}};
        m.endpoint = from;
        m.key = std::move(*key);
        zt::Bytes ok{uint8_t(wire::Verb::Hello)};
        // Tells the node the endpoint its Hello was seen to come from.
        wire::PutAddrPort(ok, from);
        sendLocked(m, wire::Verb::Ok, ok);
        // Waiters run once mu_ is released, when the member is complete with its key and endpoint.
        cv_.notify_all();
        return;
    }
    auto it = members_.find(h->source);
    if (it == members_.end() || !it->second.key) return;
    Member& m = it->second;
    if (!wire::Open(*m.key, packet, body)) return;
    // Updated only after the packet has opened, so a node that changes port is followed but a
    // forged source address is not.
    m.endpoint = from;
    wire::BodyReader r{body};
    if (h->verb == wire::Verb::Whois) {
        const zt::Address who = r.Uint(5);
        auto w = members_.find(who);
        // r.ok is checked before the result is used, as a short body would leave no valid address.
        if (!r.ok || w == members_.end()) return;
        zt::Bytes ok{uint8_t(wire::Verb::Whois)};
        const std::string text = w->second.identity.PublicText();
        ok.insert(ok.end(), text.begin(), text.end());
        sendLocked(m, wire::Verb::Ok, ok);
        return;
    }
    if (h->verb == wire::Verb::Moon) {
        const uint64_t id = r.Uint(8);
        // Counts requests for unknown moons too, whereas configRequests_ counts only those for
        // networks this controller owns.
        ++moonRequests_;
        auto w = moons_.find(id);
        if (!r.ok || w == moons_.end()) return;
        zt::Bytes ok{uint8_t(wire::Verb::Moon)};
        const zt::Bytes b = w->second.Serialize();
        ok.insert(ok.end(), b.begin(), b.end());
        sendLocked(m, wire::Verb::Ok, ok);
        return;
    }
    if (h->verb == wire::Verb::ConfigRequest) {
        const zt::NetworkID network = r.Uint(8);
        if (!r.ok || zt::ControllerOf(network) != identity_.address) return;
        ++configRequests_;
        answerLocked(network, m);
    }
}

void StandIn::loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the socket, so packets still queued at shutdown are not handled.
        if (fds[1].revents) return;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n <= 0) continue;
        std::array<uint8_t, 4> ip;
        std::memcpy(ip.data(), &sa.sin_addr, 4);
        handle(buf.data(), size_t(n), AddrPort(core::netip::Addr::From4(ip), ntohs(sa.sin_port)));
    }
}

}  // namespace tests::zerotier
