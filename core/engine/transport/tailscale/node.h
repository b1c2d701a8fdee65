#pragma once

// The project's own tailnet node: it registers with a coordination server (control.h), keeps its
// key and credential in a state directory (state.h), and builds its data plane from our WireGuard
// device and a userspace stack at its tailnet addresses: one WireGuard peer per tailnet peer, with
// the peer's addresses, its subnet routes when routes are accepted, and everything when it is the
// exit node. Its DNS answers the tailnet's names from the network map and sends other questions to
// the map's resolvers through the tunnel (the lookup hook without any).
//
// Peers are reached on a direct path once a probe there is answered, else through the node's home
// relay when they share it, else at the endpoints the map lists (paths.h).
//
// Not here: incoming connections, and a change of the node's own addresses while it runs.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/tailscale/control.h"

namespace platform::netstack {
class Tunnel;
}

namespace core::tailscale {

// This library's version text.
std::string Version();

// Hooks every node runs on its host information before it is sent (the client version is set here).
void RegisterHostinfoHook(std::function<void(Hostinfo&)> hook);
// The log-upload switch: "true" turns the upload of logs off (this library uploads none; the node
// tells the server so).
void SetNoLogsNoSupport(const std::string& value);

enum class State { NoState, NeedsLogin, Stopped, Starting, Running };
const char* StateName(State s);

struct Prefs {
    bool RouteAll = false;
    std::string AutoExitNode;  // an expression; empty: none
    netip::Addr ExitNodeIP;
    bool ExitNodeAllowLANAccess = false;
};

struct PeerStatus {
    std::string ID;
    std::string DNSName;
    std::string HostName;  // the first label of the DNS name
    std::vector<netip::Addr> TailscaleIPs;
    bool ExitNodeOption = false;
    bool ExitNode = false;  // in use as the exit node
};

struct Status {
    State BackendState = State::NoState;
    std::string SelfDNSName;
    std::vector<netip::Addr> TailscaleIPs;
    std::vector<PeerStatus> Peers;
    std::string AuthURL;
};

// A preference edit: only the flagged values change.
struct MaskedPrefs {
    Prefs Values;
    bool RouteAllSet = false;
    bool AutoExitNodeSet = false;
    bool ExitNodeIPSet = false;
    bool ExitNodeAllowLANAccessSet = false;
    bool Empty() const { return !RouteAllSet && !AutoExitNodeSet && !ExitNodeIPSet && !ExitNodeAllowLANAccessSet; }
    // The exit node from an IP address or the name of a peer in st (its DNS name, with or without
    // the trailing dot, or its host name).
    Error SetExitNodeIP(const std::string& ipOrName, const Status& st);
};

struct Notify {
    std::optional<State> BackendState;
    std::optional<Prefs> NewPrefs;
    std::string ErrMessage;
};

class Watcher {
  public:
    virtual ~Watcher() = default;
    // The next notification; an error once the watch's context ends or the node closes.
    virtual Task<Result<Notify>> Next() = 0;
    virtual void Close() = 0;
};

class Node;

class LocalClient {
  public:
    explicit LocalClient(std::weak_ptr<Node> node) : node_(std::move(node)) {}
    // With initialState, the first notification carries the current state and preferences.
    Result<std::unique_ptr<Watcher>> WatchIPNBus(ContextPtr ctx, bool initialState);
    Task<Result<Prefs>> EditPrefs(ContextPtr ctx, MaskedPrefs mp);
    Task<Result<Status>> StatusFull(ContextPtr ctx);
    // The raw answer to a question for name of the type named ("A", "AAAA", ...).
    Task<Result<std::vector<uint8_t>>> QueryDNS(ContextPtr ctx, std::string name, std::string typeName);

  private:
    std::shared_ptr<Node> lock() const;
    std::weak_ptr<Node> node_;
};

struct NodeOptions {
    std::string Dir;
    std::string Hostname;
    std::string AuthKey;
    std::string ControlURL;
    bool Ephemeral = false;
    // The node's own traffic: coordination (TCP) and WireGuard (UDP).
    DialFunc SystemDial;
    std::function<Task<Result<net::PacketConnPtr>>(ContextPtr ctx, std::string network, std::string address)>
        SystemListenPacket;
    stdtls::CertPoolPtr RootCAs;
    std::function<Task<Result<std::vector<netip::Addr>>>(ContextPtr ctx, std::string host)> LookupHook;
    std::function<void(const std::string&)> UserLogf, Logf;
    // Replaces the HTTP client of ControlURL (tests).
    ControlClientPtr Control;
    // How often the map is fetched again while the node runs.
    std::chrono::milliseconds MapPollInterval{std::chrono::seconds(30)};
    // How often direct paths are probed; three intervals without an answer drop one.
    std::chrono::milliseconds ProbeInterval{std::chrono::seconds(2)};
};


class Node : public std::enable_shared_from_this<Node> {
  public:
    // Makes the node; nothing is opened, sent or written until Start.
    static std::shared_ptr<Node> New(NodeOptions options);
    ~Node();

    // Starts the node once; later calls only give its local client. The login runs in the
    // background and is reported through the watch.
    Result<std::shared_ptr<LocalClient>> Start();
    // The userspace stack; an error until the node runs.
    Result<std::shared_ptr<platform::netstack::Tunnel>> Netstack();
    // The node's tailnet IPv4 and IPv6 addresses (unset before the map arrives).
    std::pair<netip::Addr, netip::Addr> TailscaleIPs();
    // UDP on one of the node's addresses ("IP:port", an IPv6 address in brackets).
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address);
    Error Close();

    // The host information the node sends (the hooks applied).
    Hostinfo HostinfoForTest() const { return hostinfo(); }

  private:
    friend class LocalClient;
    struct Impl;
    explicit Node(NodeOptions options);
    Hostinfo hostinfo() const;
    std::shared_ptr<Impl> impl_;
};

}  // namespace core::tailscale
