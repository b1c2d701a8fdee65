#pragma once

// A stand-in for a ZeroTier root and controller, on 127.0.0.1 with a thread of its own: it answers
// HELLO and WHOIS, relays packets between the nodes it has heard (introducing the two ends to each
// other, at most every 5 s a pair, so that they try a direct path), and is the controller of the
// networks whose IDs carry its address. The test writes its planet file and decides, per member,
// the configuration or the refusal that a configuration request gets. Changes are pushed to a
// member at once with Push.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <condition_variable>

#include "core/engine/transport/zerotier/wire.h"
#include "core/engine/transport/zerotier/zerotier.h"

namespace tests::zerotier {

namespace zt = core::zerotier;

// A socket of the type bound to 127.0.0.1 on a free port (listening, for a stream), and the
// peer's wake-up pipe; throws when either cannot be had.
int BindLoopback(int type, uint16_t& port, int wake[2]);

class StandIn {
  public:
    StandIn();
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    zt::Address Address() const { return identity_.address; }
    uint16_t Port() const { return port_; }
    zt::World Planet() const;
    // A moon of id whose one root is this stand-in.
    zt::World Moon(uint64_t id) const;
    // Hands out moon to the nodes that ask for it by its ID.
    void AddMoon(zt::World moon);
    void WritePlanet(const std::filesystem::path& path) const;
    // A network ID this controller answers for.
    zt::NetworkID Network(uint32_t suffix = 1) const { return (identity_.address << 24) | suffix; }

    enum class Answer { Config, AccessDenied, NotFound, AuthRequired };
    // What member gets for network; a configuration's member list is filled in with every member
    // given a configuration on that network. Every member already heard gets its answer at once.
    void Set(zt::NetworkID network, zt::Address member, zt::NetworkConfig config);
    void Refuse(zt::NetworkID network, zt::Address member, Answer answer, zt::AuthInfo auth = {});
    // Sends the member its current answer now.
    void Push(zt::NetworkID network, zt::Address member);
    // Tells the member's node that another node holds its address.
    void ReportCollision(zt::Address member);

    // The members heard so far (by HELLO).
    std::set<zt::Address> Members() const;
    bool WaitForMember(zt::Address member, std::chrono::milliseconds timeout) const;
    // Waits until count members are known; gives them.
    std::set<zt::Address> WaitForMembers(size_t count, std::chrono::milliseconds timeout) const;
    uint64_t ConfigRequests() const { return configRequests_.load(); }
    uint64_t MoonRequests() const { return moonRequests_.load(); }
    // Packets relayed between members so far.
    uint64_t Relayed() const { return relayed_.load(); }

  private:
    struct Member {
        zt::Identity identity;
        core::netip::AddrPort endpoint;
        std::optional<core::crypto::Aead> key;
    };
    struct Entry {
        Answer answer = Answer::Config;
        zt::NetworkConfig config;
        zt::AuthInfo auth;
    };
    void loop();
    void handle(const uint8_t* data, size_t n, const core::netip::AddrPort& from);
    void sendLocked(Member& m, zt::wire::Verb verb, const zt::Bytes& body);
    void answerLocked(zt::NetworkID network, Member& m);
    void pushAllLocked(zt::NetworkID network);
    void sendTo(const core::netip::AddrPort& to, const zt::Bytes& packet);

    zt::Identity identity_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mu_;  // guards members_, entries_
    mutable std::condition_variable cv_;
    std::map<zt::Address, Member> members_;
    std::map<std::pair<zt::NetworkID, zt::Address>, Entry> entries_;
    std::map<uint64_t, zt::World> moons_;  // under mu_
    // When each pair was last introduced, under mu_.
    std::map<std::pair<zt::Address, zt::Address>, std::chrono::steady_clock::time_point> introduced_;
    std::atomic<uint64_t> configRequests_{0};
    std::atomic<uint64_t> relayed_{0};
    std::atomic<uint64_t> moonRequests_{0};
    uint64_t counter_ = 0;  // under mu_
    std::thread thread_;
};

}  // namespace tests::zerotier
