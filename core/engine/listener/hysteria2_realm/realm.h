#pragma once

// The Hysteria 2 realm server: a rendezvous point where Hysteria 2 servers behind NAT register a
// realm with their public addresses and clients ask to be connected to them. It keeps sessions,
// their event queues and the connect attempts waiting for a server's answer, and serves its JSON
// API over HTTP/1.1 (TLS when a key pair is set). It relays no traffic.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/proxyserver/proxyserver.h"

namespace re2 {
class RE2;
}
namespace core::xhttp {
class ServerExchange;
}

namespace core::hysteria2_realm {

using runtime::Task;

inline constexpr const char* kDefaultRealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";

struct Hysteria2RealmServer {
    bool Enable = false;
    std::string Listen;  // host:port texts joined by ","
    std::string Token;
    int64_t MaxRealms = 65536;      // 0 or less: no limit
    int64_t MaxRealmsPerIP = 4;     // 0 or less: no limit
    std::string TrustedProxyHeader;
    std::string RealmNamePattern = kDefaultRealmNamePattern;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::vector<std::string> ALPN = {"h2", "http/1.1"};
    // The settings as JSON; the token and the key only as digests.
    std::string String() const;
};

// The session table and the API over it. Every table operation takes mu_ for a short, bounded
// step; waits happen on events after it is released.
class Server : public std::enable_shared_from_this<Server> {
  public:
    using Clock = std::chrono::steady_clock;
    using NowFunc = std::function<Clock::time_point()>;

    static constexpr std::chrono::seconds kSessionTTL{60};
    static constexpr size_t kEventQueue = 16;
    static constexpr size_t kPendingPerSession = 16;
    static constexpr size_t kMaxAddresses = 8;
    static constexpr size_t kBodyLimit = 4096;

    struct Options {
        std::string realmToken;
        int64_t maxRealms = 65536;
        int64_t maxRealmsPerIP = 4;
        std::string proxyHeader;
        std::shared_ptr<const re2::RE2> pattern;  // null: the default pattern
        NowFunc now;                              // null: the steady clock
        std::chrono::milliseconds connectWait{10000};
    };
    explicit Server(Options o);
    ~Server();

    // Serves one request of the API.
    Task<void> Handle(std::shared_ptr<xhttp::ServerExchange> x);
    // One pass of the reaper at the current time: removes every expired session, logging each.
    void Reap();
    // Removes expired sessions every second until ctx ends.
    static Task<void> Reaper(std::weak_ptr<Server> server, runtime::ContextPtr ctx);
    // Removes every session, which ends their event streams and answers their waiting connects.
    void RemoveAll();
    size_t RealmCount() const;

  private:
    struct pendingSlot;
    struct session;
    using SessionPtr = std::shared_ptr<session>;

    SessionPtr getSessionByToken(const std::string& token) const;  // under mu_
    void removeSessionLocked(const SessionPtr& s);
    bool removeExpiredSession(const SessionPtr& s, Clock::time_point now);
    std::shared_ptr<pendingSlot> registerPending(const SessionPtr& s, const std::string& nonce);
    bool deliverPending(const SessionPtr& s, const std::string& nonce, std::vector<std::string> addresses);
    void cancelPending(const SessionPtr& s, const std::string& nonce);
    bool sendEventLocked(const SessionPtr& s, std::string kind, std::string data);
    bool realmTokenMatches(const std::string& credential) const;

    Task<void> doRegister(std::shared_ptr<xhttp::ServerExchange> x, std::string id, std::string ip,
                          std::string body);
    Task<void> doDeregister(std::shared_ptr<xhttp::ServerExchange> x, std::string id, std::string ip);
    Task<void> doHeartbeat(std::shared_ptr<xhttp::ServerExchange> x, std::string id, std::string ip,
                           std::string body);
    Task<void> doEvents(std::shared_ptr<xhttp::ServerExchange> x, std::string id, std::string ip);
    Task<void> doConnect(std::shared_ptr<xhttp::ServerExchange> x, std::string id, std::string ip,
                         std::string body);
    Task<void> doConnectResponse(std::shared_ptr<xhttp::ServerExchange> x, std::string id, std::string nonce,
                                 std::string ip, std::string body);
    std::string clientIP(const xhttp::ServerExchange& x) const;
    // The live session the request's bearer token names, when it holds the path's realm.
    SessionPtr sessionFor(const xhttp::ServerExchange& x, const std::string& id) const;
    Task<void> unauthorized(std::shared_ptr<xhttp::ServerExchange> x, const char* what, std::string id, std::string ip);
    Task<void> unauthorizedRealm(std::shared_ptr<xhttp::ServerExchange> x, const char* what, std::string id,
                                 std::string ip);

    const Options o_;
    std::shared_ptr<const re2::RE2> pattern_;
    NowFunc now_;
    mutable std::mutex mu_;
    std::map<std::string, SessionPtr> realms_;
    std::map<std::string, SessionPtr> sessions_;  // by the SHA-256 of the token, so lookups leak nothing
    std::map<std::string, int64_t> ipCounts_;
};

class Listener final : public constant::MultiAddrListener {
  public:
    ~Listener() override;
    std::vector<net::AddrPtr> AddrList() const override { return sockets_.AddrList(); }
    // Stops accepting and the reaper, and ends every session, so open event streams and waiting
    // connects finish at once.
    Error Close() override;
    std::string Config() const override { return config_.String(); }
    const std::shared_ptr<Server>& State() const { return server_; }
    // Tests that reap by hand on a clock of their own: the reaper's passes (each second) stop.
    void StopReaperForTest() {
        if (cancel_) cancel_();
    }

  private:
    friend Result<std::shared_ptr<Listener>> New(Hysteria2RealmServer, std::shared_ptr<constant::InboundListenConfig>,
                                                 Server::NowFunc);
    bool closed_ = false;
    Hysteria2RealmServer config_;
    std::shared_ptr<Server> server_;
    proxyserver::Sockets sockets_;
    runtime::CancelFunc cancel_;
};

// Fails with "invalid realm name pattern %q: %v", the certificate's or client CA's errors,
// "ech-key: not available yet" or a listen error; on failure nothing it opened is left open.
Result<std::shared_ptr<Listener>> New(Hysteria2RealmServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      Server::NowFunc now = nullptr);

// What the API's body checks say of a JSON body, for the fuzz target: "" when it is accepted.
std::string CheckRegisterBody(std::string_view body);
std::string CheckConnectBody(std::string_view body);

}  // namespace core::hysteria2_realm
