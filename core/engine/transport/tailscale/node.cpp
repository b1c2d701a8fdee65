/*
 * Runs one tailnet node: logs in to the coordination server, builds a WireGuard device over an
 * in-process network stack from the first map, and keeps the device in step with later maps and
 * preferences. Start spawns run, which repeats login until it succeeds and then polls for maps;
 * pollMap and LocalClient::EditPrefs both reach the device through reconfigure. The state they
 * share is in Node::Impl under mu, which is let go before waiting and before watchers are
 * notified. Close sets closed under mu and cancels the context, and steps that resume after a wait
 * check one or the other.
 */
#include "core/engine/transport/tailscale/node.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/transport/tailscale/paths.h"
#include "core/engine/transport/tailscale/state.h"
#include "core/engine/transport/wireguard/device.h"
#include "core/engine/transport/wireguard/stack_tun.h"
#include "platform/netstack/netstack.h"

namespace core::tailscale {

namespace {

using platform::netstack::Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

constexpr const char* kVersion = "1.0.0";
// The tailnet's MTU: fits the WireGuard overhead into a 1360-byte path.
constexpr uint32_t kMtu = 1280;
// In seconds, and only for records the node makes itself; a resolver's answer is passed on with
// its own values.
constexpr uint32_t kDnsTtl = 600;

// Settings for the whole process, shared by its nodes; mu guards both fields.
struct Hooks {
    std::mutex mu;
    std::vector<std::function<void(Hostinfo&)>> hostinfo;
    bool noLogs = false;
};
Hooks& hooks() {
    // Created on first use and not deleted, so it stays usable for code that runs while other
    // statics are being destroyed.
    static Hooks* h = new Hooks();
    return *h;
}

std::string LowerName(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The form in which DNS names are compared here: lower case with a trailing dot, so "Box" and
// "box." are equal.
std::string Fqdn(const std::string& name) { return LowerName(dnsmsg::Fqdn(name)); }

Result<wireguard::Key> DecodeKey(const std::string& b64) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, b64);
    wireguard::Key k{};
    // The size check must come before the copy, which takes exactly k.size() bytes.
    if (d.err || d.bytes.size() != k.size()) return errors::New("public key is not 32 bytes of Base64");
    std::memcpy(k.data(), d.bytes.data(), k.size());
    return k;
}

std::string EncodeKey(const wireguard::Key& k) {
    return base64::Encode(base64::Encoding::kStd, {reinterpret_cast<const char*>(k.data()), k.size()});
}

bool PeerHasAddr(const PeerNode& p, const netip::Addr& ip) {
    return std::any_of(p.Addresses.begin(), p.Addresses.end(), [&](const netip::Prefix& a) { return a.Contains(ip); });
}

// The peer that carries everything else: the named exit node when it offers itself, else the first
// offering one under an automatic choice.
const PeerNode* ExitPeer(const NetworkMap& m, const Prefs& p) {
    // An address that no offering peer has gives null and does not fall back to the automatic
    // choice, so traffic is not sent through a peer nobody picked. The result points into m.Peers
    // and is good only as long as that list is unchanged.
    if (p.ExitNodeIP.IsValid()) {
        for (const PeerNode& peer : m.Peers) {
            if (peer.ExitNode && PeerHasAddr(peer, p.ExitNodeIP)) return &peer;
        }
        return nullptr;
    }
    // The text itself is not interpreted: being non-empty turns the automatic choice on, and map
    // order decides which peer wins.
    if (!p.AutoExitNode.empty()) {
        for (const PeerNode& peer : m.Peers) {
            if (peer.ExitNode) return &peer;
        }
    }
    return nullptr;
}

// Owned by the ChanWatcher, while the node keeps a weak pointer, so a dropped watcher does not
// linger in the node. The channel holds up to 256 unread notices.
struct WatchState {
    explicit WatchState(runtime::Executor ex) : ch(ex, 256) {}
    runtime::Chan<Notify> ch;
};

class ChanWatcher final : public Watcher {
  public:
    ChanWatcher(std::shared_ptr<WatchState> w, ContextPtr ctx, std::function<void()> unregister)
        : w_(std::move(w)), ctx_(std::move(ctx)), unregister_(std::move(unregister)) {
        // The callback holds the channel's state and not this object, so it stays valid even if it
        // runs while the watcher is going away.
        reg_ = ctx_->OnCancel([w = w_] { w->ch.close(); });
    }
    ~ChanWatcher() override { Close(); }
    Task<Result<Notify>> Next() override {
        // as_tuple returns a closed channel as an error code instead of throwing. The context is
        // then asked, to tell a cancelled watch from a closed one.
        auto [ec, n] = co_await w_->ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            if (ctx_->Err()) co_return ctx_->Err();
            co_return errors::New("tailscale: watch closed");
        }
        co_return n;
    }
    // May run twice, by hand and then from the destructor; the exchange makes sure unregister_
    // runs once. That callback takes the node's mu, so Close must not be called with mu held.
    void Close() override {
        reg_.Stop();
        w_->ch.close();
        if (unregister_) std::exchange(unregister_, nullptr)();
    }

  private:
    std::shared_ptr<WatchState> w_;
    ContextPtr ctx_;
    runtime::CancelRegistration reg_;
    std::function<void()> unregister_;
};

}  // namespace

std::string Version() { return kVersion; }

// A hook stays for the life of the process. Hooks run with this same lock held, so a hook must not
// register another or call SetNoLogsNoSupport: the lock is not recursive.
void RegisterHostinfoHook(std::function<void(Hostinfo&)> hook) {
    std::lock_guard lock(hooks().mu);
    hooks().hostinfo.push_back(std::move(hook));
}

void SetNoLogsNoSupport(const std::string& value) {
    std::lock_guard lock(hooks().mu);
    // "true" in whatever case and "1" turn it on; other values, the empty one included, turn it
    // off.
    hooks().noLogs = LowerName(value) == "true" || value == "1";
}

const char* StateName(State s) {
    switch (s) {
        case State::NoState: return "NoState";
        case State::NeedsLogin: return "NeedsLogin";
        case State::Stopped: return "Stopped";
        case State::Starting: return "Starting";
        case State::Running: return "Running";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new state is missing.
    return "NoState";
}

// Fills in this edit only; nothing changes on the node until the edit goes to EditPrefs. An
// address is taken without checking that some peer has it, and ExitPeer finds no exit node in that
// case.
Error MaskedPrefs::SetExitNodeIP(const std::string& ipOrName, const Status& st) {
    if (Result<netip::Addr> ip = netip::ParseAddr(ipOrName)) {
        for (const netip::Addr& own : st.TailscaleIPs) {
            // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so both spellings of the
            // node's own address are caught.
            if (own == ip->Unmap()) return errors::New("cannot use own IP address as exit node");
        }
        Values.ExitNodeIP = ip->Unmap();
        ExitNodeIPSet = true;
        return Error();
    }
    const std::string want = LowerName(ipOrName);
    const PeerStatus* found = nullptr;
    for (const PeerStatus& p : st.Peers) {
        const std::string dns = LowerName(p.DNSName);
        // For a peer named "box.example." the texts "box.example.", "box.example" and "box" all
        // match, in upper or lower case. An empty text matches no peer.
        if (want.empty() || !(dns == want || dns == want + "." || LowerName(p.HostName) == want)) continue;
        // The scan goes through the whole list instead of stopping at the first match, so that a
        // short name shared by two peers is refused, not settled by list order.
        if (found) return gofmt::Errorf("ambiguous exit node name %q", ipOrName);
        found = &p;
    }
    if (!found || found->TailscaleIPs.empty()) {
        return gofmt::Errorf("invalid value %q for exit node; must be an IP address or a unique peer name", ipOrName);
    }
    Values.ExitNodeIP = found->TailscaleIPs.front();
    ExitNodeIPSet = true;
    return Error();
}

// ---- the node -----------------------------------------------------------------------------------

struct Node::Impl : std::enable_shared_from_this<Node::Impl> {
    // store reads opt.Dir and not o, which has been moved from by then. This relies on opt being
    // declared before store, since members are initialized in that order.
    explicit Impl(NodeOptions o) : opt(std::move(o)), store(opt.Dir) {}

    NodeOptions opt;
    StateStore store;
    // Start sets loop, ctx, cancel and control before it spawns run, and they are not replaced
    // afterwards, so the node's task reads them without mu.
    runtime::Loop* loop = nullptr;
    ContextPtr ctx;
    runtime::CancelFunc cancel;
    ControlClientPtr control;

    std::mutex mu;  // guards what follows; never held across a wait
    bool started = false, closed = false;
    State state = State::NoState;
    Prefs prefs;
    std::string lastErr, authURL;
    // Set by bringUp before the device is up, so a map can be present while device and stack are
    // still null.
    std::optional<NetworkMap> map;
    wireguard::Key priv{};
    TunnelPtr stack;
    wireguard::DevicePtr device;
    PathsPtr paths;
    // Weak pointers, so that the list does not keep a watcher's channel alive; dead entries go
    // when liveWatchersLocked next walks it.
    std::vector<std::weak_ptr<WatchState>> watchers;
    std::vector<std::string> appliedPeers;  // hex keys the device has
    // Held across the wait for the device, which mu must not be. Where both are needed it is taken
    // before mu.
    runtime::AsyncMutex configMu;

    void log(const std::string& m) const {
        if (opt.Logf) opt.Logf(m);
    }
    void userLog(const std::string& m) const {
        if (opt.UserLogf) opt.UserLogf(m);
    }

    // The live watchers, under mu; they are sent to after it is let go (a send may run a waiting
    // reader at once, and readers take the lock).
    std::vector<std::shared_ptr<WatchState>> liveWatchersLocked() {
        std::vector<std::shared_ptr<WatchState>> out;
        for (auto it = watchers.begin(); it != watchers.end();) {
            // The lock turns the entry into an owner, so the channel outlives the release of mu
            // until the notice is sent. erase returns the next position, hence the step forward
            // only for entries that are kept.
            if (std::shared_ptr<WatchState> w = it->lock()) {
                out.push_back(std::move(w));
                ++it;
            } else {
                it = watchers.erase(it);
            }
        }
        return out;
    }
    static void send(const std::vector<std::shared_ptr<WatchState>>& to, const Notify& n) {
        // Does not wait: a full or closed channel loses the notice, so a slow reader cannot hold
        // up the node.
        for (const auto& w : to) w->ch.try_send(boost::system::error_code(), n);
    }
    void setState(State s, std::string err = "") {
        std::vector<std::shared_ptr<WatchState>> to;
        Notify n;
        {
            std::lock_guard lock(mu);
            if (!err.empty()) lastErr = err;
            // Reaching the same state again is silent unless there is an error to tell. A node
            // that stays unauthorized thus notifies its watchers after each failed attempt.
            if (state == s && err.empty()) return;
            state = s;
            n.BackendState = s;
            n.ErrMessage = std::move(err);
            to = liveWatchersLocked();
        }
        send(to, n);
    }

    // The device's text for the map and preferences. The first one replaces every peer; later ones
    // change the peers in place and remove those gone, so that running sessions are kept.
    std::string configTextLocked(const NetworkMap& m, const Prefs& p, bool first) {
        // Does more than build text: it also configures paths and records the new peers in
        // appliedPeers. The text must therefore reach the device, and in the order it was made, or
        // later removals would be worked out from the wrong list. paths must be set.
        std::string s;
        auto line = [&s](std::string_view k, const std::string& v) { s.append(k).append("=").append(v).append("\n"); };
        if (first) {
            // In WireGuard's configuration text, the lines after a public_key belong to that peer,
            // so settings of the device itself come first.
            line("private_key", utils::EncodeHex(priv));
            line("replace_peers", "true");
        }
        const PeerNode* exit = ExitPeer(m, p);
        std::vector<const PeerNode*> usable;
        std::vector<PathPeer> pathPeers;
        for (const PeerNode& peer : m.Peers) {
            Result<wireguard::Key> k = DecodeKey(peer.PublicKey);
            // A peer whose key does not decode is left out of usable and pathPeers alike, which
            // keeps the two lists matched by index for the loop below.
            if (!k) continue;
            usable.push_back(&peer);
            pathPeers.push_back(PathPeer{peer.Name, *k, peer.Endpoints, peer.HomeRelay});
        }
        // The device sends to each peer's endpoint of the paths, which pick the way there.
        const std::vector<netip::AddrPort> endpoints = paths->Configure(m.Relays, m.HomeRelay, pathPeers);
        std::vector<std::string> keys;
        for (size_t i = 0; i < usable.size(); ++i) {
            const PeerNode& peer = *usable[i];
            keys.push_back(utils::EncodeHex(pathPeers[i].key));
            line("public_key", keys.back());
            line("endpoint", endpoints[i].String());
            // Clears the peer's earlier list before the lines that follow; without it they would
            // add to that list, and an address gone from the map would stay allowed.
            line("replace_allowed_ips", "true");
            // Masked clears the bits after the prefix length, so the device gets the network's own
            // address.
            for (const netip::Prefix& a : peer.Addresses) line("allowed_ip", a.Masked().String());
            if (p.RouteAll) {
                for (const netip::Prefix& r : peer.Routes) {
                    // A default route, with 0 bits, is skipped: WireGuard gives an allowed range
                    // to one peer at a time, and the whole address space belongs to the chosen
                    // exit node, added below.
                    if (r.Bits() != 0) line("allowed_ip", r.Masked().String());
                }
            }
            // Compares addresses, not contents, which works because ExitPeer searched the same m.
            if (&peer == exit) {
                line("allowed_ip", "0.0.0.0/0");
                line("allowed_ip", "::/0");
            }
        }
        // With peers A and B applied and B and C in the new map, B and C were written above and A
        // is removed here. B is not removed first, so its session lives on.
        for (const std::string& old : appliedPeers) {
            if (std::find(keys.begin(), keys.end(), old) != keys.end()) continue;
            line("public_key", old);
            line("remove", "true");
        }
        appliedPeers = std::move(keys);
        return s;
    }

    Status status() {
        std::lock_guard lock(mu);
        Status st;
        st.BackendState = state;
        st.AuthURL = authURL;
        // Before the first map there is nothing more to report than the state and the login URL.
        if (!map) return st;
        st.SelfDNSName = map->SelfName;
        for (const netip::Prefix& a : map->Addresses) st.TailscaleIPs.push_back(a.Address());
        // Taken from *map itself, because the loop below finds the exit node by comparing
        // addresses of its elements.
        const PeerNode* exit = ExitPeer(*map, prefs);
        for (const PeerNode& p : map->Peers) {
            PeerStatus ps;
            ps.ID = p.ID;
            ps.DNSName = p.Name;
            // "box.example." gives "box"; a name without a dot is kept whole, as find then returns
            // npos.
            ps.HostName = p.Name.substr(0, p.Name.find('.'));
            for (const netip::Prefix& a : p.Addresses) ps.TailscaleIPs.push_back(a.Address());
            ps.ExitNodeOption = p.ExitNode;
            ps.ExitNode = &p == exit;
            st.Peers.push_back(std::move(ps));
        }
        return st;
    }

    Hostinfo hostinfo() const {
        Hostinfo h;
        h.Hostname = opt.Hostname;
        if (h.Hostname.empty()) {
            char buf[256] = {};
            // The buffer starts zeroed and the call may fill all but its last byte, so the name is
            // terminated even when it is cut short.
            if (::gethostname(buf, sizeof buf - 1) == 0) h.Hostname = buf;
            if (h.Hostname.empty()) h.Hostname = "node";
        }
        h.IPNVersion = kVersion;
        std::lock_guard lock(hooks().mu);
        h.NoLogsNoSupport = hooks().noLogs;
        // Hooks run last and can change each field set above. They hold the hooks' lock, not the
        // node's mu.
        for (const auto& f : hooks().hostinfo) f(h);
        return h;
    }

    // Applies the current map and preferences to the device, on the node's loop.
    Task<Error> reconfigure() {
        // One edit at a time, so that the device gets them in the order they were made.
        co_await configMu.Lock();
        runtime::AsyncLockGuard guard(configMu);
        wireguard::DevicePtr dev;
        std::string text;
        {
            std::lock_guard lock(mu);
            // Before the data plane is up, or after Close, there is no device to change, and that
            // is no error: bringUp reads the stored preferences itself when it writes the first
            // text.
            if (!device || !map || !paths) co_return Error();
            // The copy keeps the device alive through the wait below, even if Close takes it out
            // of the node meanwhile.
            dev = device;
            // Built from the state at this moment and not from the edit that led here, so of
            // several edits waiting in line the first already sends the newest settings.
            text = configTextLocked(*map, prefs, false);
        }
        Error err = co_await dev->IpcSet(std::move(text));
        if (err) co_return gofmt::Errorf("configure WireGuard: %w", err);
        co_return Error();
    }

    // Builds the data plane for the first map.
    Task<Error> bringUp(NetworkMap m) {
        platform::netstack::TunnelOptions to;
        // Each address is given to the stack at full length, /32 or /128, so the node answers for
        // its own address and not for the subnet it came with.
        for (const netip::Prefix& a : m.Addresses) to.prefixes.push_back(netip::Prefix(a.Address(), a.Address().BitLen()));
        to.mtu = kMtu;
        to.loop = loop;
        Result<platform::netstack::TunnelPtr> t = platform::netstack::NewTunnel(std::move(to));
        if (!t) co_return gofmt::Errorf("create stack: %w", t.Err());
        TunnelPtr tunnel = *t;
        // The callbacks below are kept by objects that this Impl owns. A strong pointer in them
        // would be a cycle, and the Impl would not be freed.
        std::weak_ptr<Impl> weak = weak_from_this();
        PathsOptions po;
        po.privateKey = priv;
        po.dial = opt.SystemDial;
        // Copied out so that the callback, which outlives this function, holds the function itself
        // and no reference to the node.
        auto listen = opt.SystemListenPacket;
        po.listen = [listen]() -> Task<Result<net::PacketConnPtr>> {
            co_return co_await listen(runtime::Context::Background(), "udp", "");
        };
        po.roots = opt.RootCAs;
        po.probeInterval = opt.ProbeInterval;
        po.log = [weak](const std::string& m) {
            if (auto self = weak.lock()) self->log(m);
        };
        PathsPtr ways = Paths::New(std::move(po));
        std::shared_ptr<wireguard::Bind> bind = ways->Bind();
        wireguard::DeviceOptions dopt;
        dopt.mtu = kMtu;
        dopt.loop = loop;
        dopt.logger = [weak](wireguard::LogLevel, const std::string& msg) {
            if (auto self = weak.lock()) self->log("wg: " + msg);
        };
        wireguard::DevicePtr dev = wireguard::NewDevice(std::make_shared<wireguard::StackTun>(tunnel), bind, std::move(dopt));
        std::string text;
        {
            std::lock_guard lock(mu);
            // Close may have run while login was waiting. It could not see these new objects, so
            // they are closed here.
            if (closed) {
                dev->Close();
                ways->Close();
                co_return errors::New("tailscale: node closed");
            }
            // Both are stored before the text is built, because configTextLocked calls into paths.
            map = m;
            paths = ways;
            text = configTextLocked(m, prefs, true);
        }
        // Shuts down a half-built data plane so that the next login attempt starts afresh. paths
        // is cleared only if it is still this one, since Close may have taken it already.
        auto fail = [&] {
            dev->Close();
            ways->Close();
            std::lock_guard lock(mu);
            if (paths == ways) paths.reset();
        };
        if (Error err = co_await dev->IpcSet(std::move(text))) {
            fail();
            co_return gofmt::Errorf("configure WireGuard: %w", err);
        }
        if (Error err = co_await dev->Up()) {
            fail();
            co_return gofmt::Errorf("start WireGuard: %w", err);
        }
        std::lock_guard lock(mu);
        // Checked again because Close may have run during either wait above, when device was not
        // yet set for it to find.
        if (closed) {
            dev->Close();
            ways->Close();
            co_return errors::New("tailscale: node closed");
        }
        // Stored last, so Netstack hands the stack out only after WireGuard has started.
        stack = tunnel;
        device = dev;
        co_return Error();
    }

    // One login attempt: key, registration, first map, data plane.
    Task<Error> login() {
        // Works on a copy of the saved state; dirty records whether the copy differs from what is
        // on disk.
        Result<NodeState> loaded = store.Load();
        if (!loaded) co_return loaded.Err();
        NodeState s = *loaded;
        bool dirty = false;
        // The key is the node's identity: it is made once and then reused, so the server sees the
        // same node after a restart.
        if (!s.HaveKey) {
            s.PrivateKey = wireguard::GeneratePrivateKey();
            s.HaveKey = true;
            dirty = true;
        }
        // A token is of use only to the server that issued it, so a new control URL drops the
        // token and the node ID but keeps the key.
        if (s.ControlURL != opt.ControlURL) {
            s.Token.clear();
            s.NodeID.clear();
            s.ControlURL = opt.ControlURL;
            dirty = true;
        }
        {
            std::lock_guard lock(mu);
            priv = s.PrivateKey;
        }
        const std::string nodeKey = EncodeKey(*wireguard::PublicKey(s.PrivateKey));
        if (s.Token.empty()) {
            if (dirty) {
                // Saved before registering: if the request fails or the process ends after the
                // server has accepted the key, the next attempt comes back with the same one.
                if (Error err = store.Save(s)) co_return err;
                dirty = false;
            }
            RegisterRequest req;
            req.NodeKey = nodeKey;
            req.AuthKey = opt.AuthKey;
            req.Ephemeral = opt.Ephemeral;
                req.Info = hostinfo();
                Result<RegisterResponse> r = co_await control->Register(ctx, req);
                if (!r) co_return r.Err();
            // Returns an error even though the request itself worked, so run waits and registers
            // again. That is how the node learns that a user has since approved it.
            if (!r->Authorized) {
                {
                    std::lock_guard lock(mu);
                    // Stored before the state changes, so a watcher that reacts to NeedsLogin
                    // finds the URL in the status.
                    authURL = r->AuthURL;
                }
                if (!r->AuthURL.empty()) userLog("To authenticate, visit: " + r->AuthURL);
                // The reason first, so that dials that go on at this state report it.
                const std::string why = "tailscale: the node is not authorized";
                setState(State::NeedsLogin, why);
                co_return errors::New(why);
            }
            s.Token = r->Token;
            s.NodeID = r->NodeID;
            dirty = true;
        }
        if (dirty) {
            // Saved before the map is fetched, so a failed fetch does not cost the new credential.
            if (Error err = store.Save(s)) co_return err;
        }
        // No endpoints are sent yet because paths does not exist before bringUp; pollMap reports
        // them later.
        Result<NetworkMap> m = co_await control->Map(ctx, s.Token, nodeKey, hostinfo(), {});
        if (!m) {
            // A credential the server no longer knows: register again next time.
            if (m.Err().Message().find("answered 401") != std::string::npos) {
                s.Token.clear();
                (void)store.Save(s);
            }
            co_return m.Err();
        }
        if (Error err = co_await bringUp(std::move(*m))) co_return err;
        // Reads map, not m, because m has been moved into bringUp.
        userLog("logged in; addresses " + [&] {
            std::lock_guard lock(mu);
            std::string a;
            for (const netip::Prefix& p : map->Addresses) a += (a.empty() ? "" : ", ") + p.Address().String();
            return a;
        }());
        co_return Error();
    }

    Task<void> pollMap(std::string token) {
        const std::string nodeKey = EncodeKey(*wireguard::PublicKey(priv));
        for (;;) {
            // Sleeps first, since login has just fetched a map. Sleep gives an error when the
            // context is cancelled, which ends the task.
            if (co_await runtime::Sleep(ctx, opt.MapPollInterval)) co_return;
            std::vector<netip::AddrPort> endpoints;
            {
                std::lock_guard lock(mu);
                // The endpoints are asked for anew in each round, as they can change while the
                // node runs.
                if (paths) endpoints = paths->Endpoints();
            }
            Result<NetworkMap> m =
                co_await control->Map(ctx, token, nodeKey, hostinfo(), std::move(endpoints));
            // Checked before the result, so that stopping the node is not logged as a failed poll.
            if (ctx->Err()) co_return;
            // A failed poll leaves the last good map in force and waits for the next round.
            if (!m) {
                log("network map: " + m.Err().Message());
                continue;
            }
            bool changed = false;
            {
                std::lock_guard lock(mu);
                if (map && !(*map == *m)) {
                    if (map->Addresses != m->Addresses) {
                        log("the node's addresses changed; they take effect after a restart");
                        // bringUp built the stack for the old addresses, so the map keeps them;
                        // status, DNS answers and TailscaleIPs then agree with what the stack
                        // really uses.
                        m->Addresses = map->Addresses;
                    }
                    map = *m;
                    changed = true;
                }
            }
            // Done after the block because reconfigure takes mu itself.
            if (changed) {
                if (Error err = co_await reconfigure()) log(err.Message());
            }
        }
    }

    Task<void> run() {
        // Keeps the Impl alive for as long as this task runs, since the Node may be destroyed
        // while it waits.
        auto self = shared_from_this();
        std::chrono::milliseconds backoff(500);
        for (;;) {
            Error err = co_await login();
            if (ctx->Err()) co_return;
            if (!err) break;
            log("login: " + err.Message());
            bool first = false;
            {
                std::lock_guard lock(mu);
                // Dials go on and fail with this.
                lastErr = err.Message();
                // Only the first failure moves the state here. Later ones just refresh lastErr,
                // and login itself reports a node that is not authorized. setState takes mu, so
                // the call waits until the block has ended.
                first = state == State::NoState;
            }
            if (first) setState(State::NeedsLogin, err.Message());
            if (co_await runtime::Sleep(ctx, backoff)) co_return;
            // The waits are 0.5, 1, 2, 4, 8 and 16 seconds, then 30 from there on.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(std::chrono::seconds(30)));
        }
        setState(State::Running);
        // login keeps the token in its own copy and in the store, so it is read back from there.
        Result<NodeState> s = store.Load();
        if (s) co_await pollMap(s->Token);
    }
};

// The node must be owned by a shared_ptr: Start hands out clients through weak_from_this, which
// would be empty otherwise, and each client would see the node as closed.
std::shared_ptr<Node> Node::New(NodeOptions options) { return std::shared_ptr<Node>(new Node(std::move(options))); }

Node::Node(NodeOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// The running task holds only the Impl and so does not keep the Node alive; the last owner going
// away is what stops it.
Node::~Node() { Close(); }

Hostinfo Node::hostinfo() const { return impl_->hostinfo(); }

Result<std::shared_ptr<LocalClient>> Node::Start() {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) return errors::New("tailscale: node closed");
    auto local = std::make_shared<LocalClient>(weak_from_this());
    // A second call returns another client and starts nothing new. started is set only after the
    // checks below have passed, so Start can be called again after they fail.
    if (impl_->started) return local;
    if (impl_->opt.Dir.empty()) return errors::New("tailscale: no state directory");
    if (!impl_->control) {
        // A client given in the options takes precedence, and then no control URL is needed.
        if (impl_->opt.Control) {
            impl_->control = impl_->opt.Control;
        } else {
            // There is no default server: this node speaks only the project's own wire.
            if (impl_->opt.ControlURL.empty()) {
                return errors::New("tailscale: no control-url: the node needs a coordination server");
            }
            Result<ControlClientPtr> c =
                NewHTTPControlClient(impl_->opt.ControlURL, impl_->opt.SystemDial, impl_->opt.RootCAs);
            if (!c) return c.Err();
            impl_->control = *c;
        }
    }
    impl_->started = true;
    impl_->loop = &runtime::HomeLoop();
    std::tie(impl_->ctx, impl_->cancel) = runtime::WithCancel(runtime::Context::Background());
    runtime::Loop* loop = impl_->loop;
    // The task may begin at once on this thread, and it takes the lock.
    lock.unlock();
    runtime::SpawnOn(*loop, impl_->run());
    return local;
}

Result<TunnelPtr> Node::Netstack() {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return errors::New("tailscale: node closed");
    // Does not wait for the node to come up; until then the error carries the state and the last
    // failure, so a failed dial tells its cause.
    if (impl_->stack) return impl_->stack;
    std::string why = std::string("tailscale: node is not running (state ") + StateName(impl_->state) + ")";
    if (!impl_->lastErr.empty()) why += ": " + impl_->lastErr;
    return errors::New(why);
}

// Picks the first address of each family in map order. A family the node lacks, or both before the
// first map, comes back as an invalid Addr.
std::pair<netip::Addr, netip::Addr> Node::TailscaleIPs() {
    std::lock_guard lock(impl_->mu);
    netip::Addr v4, v6;
    if (impl_->map) {
        for (const netip::Prefix& a : impl_->map->Addresses) {
            if (a.Address().Is4() && !v4.IsValid()) v4 = a.Address();
            if (!a.Address().Is4() && !v6.IsValid()) v6 = a.Address();
        }
    }
    return {v4, v6};
}

Task<Result<net::PacketConnPtr>> Node::ListenPacket(ContextPtr ctx, std::string network, std::string address) {
    // Takes each name that starts with "udp", such as "udp4" or "udp6"; the rest of the name is
    // not used below. The address must be numeric, as no name is looked up.
    if (network.rfind("udp", 0) != 0) co_return gofmt::Errorf("invalid network %q", network);
    Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
    if (!ap) co_return gofmt::Errorf("invalid address %q: %w", address, ap.Err());
    Result<TunnelPtr> stack = Netstack();
    if (!stack) co_return stack.Err();
    co_return co_await (*stack)->ListenUDP(ctx, *ap);
}

Error Node::Close() {
    wireguard::DevicePtr dev;
    PathsPtr paths;
    std::vector<std::shared_ptr<WatchState>> watchers;
    {
        std::lock_guard lock(impl_->mu);
        // Later calls, the destructor's among them, return at once, so the parts are closed a
        // single time. A closed node cannot be started again.
        if (impl_->closed) return Error();
        impl_->closed = true;
        // The parts are moved out under mu and closed after it is released, so that none of their
        // shutdown work runs with the lock held. With the stack reset, Netstack refuses from here
        // on.
        dev = std::move(impl_->device);
        paths = std::move(impl_->paths);
        impl_->stack.reset();
        watchers = impl_->liveWatchersLocked();
        impl_->watchers.clear();
    }
    // Wakes readers waiting in Next, which then report that the watch is closed.
    for (const auto& w : watchers) w->ch.close();
    // Empty if Start never got as far as making the context. Otherwise it ends the sleeps and
    // requests of run.
    if (impl_->cancel) impl_->cancel();
    if (dev) dev->Close();
    if (paths) paths->Close();
    return Error();
}

// ---- the local client -----------------------------------------------------------------------------

std::shared_ptr<Node> LocalClient::lock() const { return node_.lock(); }

Result<std::unique_ptr<Watcher>> LocalClient::WatchIPNBus(ContextPtr ctx, bool initialState) {
    std::shared_ptr<Node> node = lock();
    if (!node) return errors::New("tailscale: node closed");
    Node::Impl& impl = *node->impl_;
    auto w = std::make_shared<WatchState>(runtime::GetExecutor());
    {
        std::lock_guard l(impl.mu);
        if (impl.closed) return errors::New("tailscale: node closed");
        // The snapshot and the registration happen under one lock, so no change is lost between
        // them and the snapshot is first in the channel. Sending under mu is fine just here: the
        // channel is new and has no reader yet.
        if (initialState) {
            Notify n;
            n.BackendState = impl.state;
            n.NewPrefs = impl.prefs;
            n.ErrMessage = impl.lastErr;
            w->ch.try_send(boost::system::error_code(), n);
        }
        impl.watchers.push_back(w);
    }
    // The caller's watcher holds the callback, so weak pointers keep it from extending the life of
    // the node.
    std::weak_ptr<Node::Impl> weakImpl = node->impl_;
    std::weak_ptr<WatchState> weakW = w;
    return std::unique_ptr<Watcher>(std::make_unique<ChanWatcher>(w, std::move(ctx), [weakImpl, weakW] {
        auto impl = weakImpl.lock();
        if (!impl) return;
        std::lock_guard l(impl->mu);
        auto& ws = impl->watchers;
        // Runs from the watcher's Close, while the watcher still owns its state, so weakW resolves
        // and only its own entry matches.
        ws.erase(std::remove_if(ws.begin(), ws.end(),
                                [&](const std::weak_ptr<WatchState>& x) { return x.lock() == weakW.lock(); }),
                 ws.end());
    }));
}

Task<Result<Prefs>> LocalClient::EditPrefs(ContextPtr, MaskedPrefs mp) {
    std::shared_ptr<Node> node = lock();
    if (!node) co_return errors::New("tailscale: node closed");
    Node::Impl& impl = *node->impl_;
    Prefs now;
    std::vector<std::shared_ptr<WatchState>> to;
    {
        std::lock_guard l(impl.mu);
        if (impl.closed) co_return errors::New("tailscale: node closed");
        // Only fields marked as set are copied, so an edit leaves the others as they were.
        if (mp.RouteAllSet) impl.prefs.RouteAll = mp.Values.RouteAll;
        if (mp.AutoExitNodeSet) impl.prefs.AutoExitNode = mp.Values.AutoExitNode;
        if (mp.ExitNodeIPSet) impl.prefs.ExitNodeIP = mp.Values.ExitNodeIP;
        if (mp.ExitNodeAllowLANAccessSet) impl.prefs.ExitNodeAllowLANAccess = mp.Values.ExitNodeAllowLANAccess;
        now = impl.prefs;
        to = impl.liveWatchersLocked();
    }
    Notify n;
    n.NewPrefs = now;
    // Sent once mu is free and before the device is changed: watchers hear of the new preferences
    // even when reconfigure then fails, and the stored preferences stay.
    Node::Impl::send(to, n);
    if (Error err = co_await impl.reconfigure()) co_return err;
    co_return now;
}

Task<Result<Status>> LocalClient::StatusFull(ContextPtr) {
    std::shared_ptr<Node> node = lock();
    if (!node) co_return errors::New("tailscale: node closed");
    co_return node->impl_->status();
}

Task<Result<std::vector<uint8_t>>> LocalClient::QueryDNS(ContextPtr ctx, std::string name, std::string typeName) {
    std::shared_ptr<Node> node = lock();
    if (!node) co_return errors::New("tailscale: node closed");
    Node::Impl& impl = *node->impl_;
    uint16_t qtype = 0;
    // Finds the number for a type name by trying them in turn; the match is exact in case. t is 32
    // bits wide because a 16-bit counter would wrap to 0 and the bound would not end the loop.
    for (uint32_t t = 1; t < 65536 && qtype == 0; ++t) {
        if (dnsmsg::KnownRRType(uint16_t(t)) && dnsmsg::TypeToString(uint16_t(t)) == typeName) qtype = uint16_t(t);
    }
    if (qtype == 0) co_return gofmt::Errorf("unsupported query type %q", typeName);
    const std::string fqdn = Fqdn(name);
    dnsmsg::Msg q;
    q.SetQuestion(fqdn, qtype);
    dnsmsg::Msg reply;
    // Prepared once for the answers built here. A resolver's answer is returned as received and
    // does not use it.
    reply.SetReply(q);
    reply.Authoritative = true;
    reply.RecursionAvailable = true;

    // The tailnet's own names first.
    std::vector<netip::Addr> local;
    bool known = false, inDomain = false;
    std::vector<netip::AddrPort> resolvers;
    TunnelPtr stack;
    {
        std::lock_guard l(impl.mu);
        if (impl.closed) co_return errors::New("tailscale: node closed");
        if (impl.map) {
            const NetworkMap& m = *impl.map;
            auto matches = [&fqdn](const std::string& n) {
                if (n.empty()) return false;
                const std::string f = Fqdn(n);
                // Matches the full name or its first label alone: "box.example." has the first
                // label "box.", which is what a query for "box" becomes.
                return f == fqdn || f.substr(0, f.find('.') + 1) == fqdn;
            };
            if (matches(m.SelfName)) {
                // Set even if the name has no address of the asked type. The reply is then a
                // success with no records, which tells the asker that the name exists.
                known = true;
                for (const netip::Prefix& a : m.Addresses) local.push_back(a.Address());
            }
            for (const PeerNode& p : m.Peers) {
                if (!matches(p.Name)) continue;
                known = true;
                for (const netip::Prefix& a : p.Addresses) local.push_back(a.Address());
            }
            for (const DNSRecord& r : m.ExtraRecords) {
                if (Fqdn(r.Name) != fqdn) continue;
                known = true;
                local.push_back(r.Value);
            }
            for (const std::string& d : m.Domains) {
                // The leading dot makes the match start at a label: with ".example." the name
                // "box.example." is inside, while "myexample." and "example." itself are not.
                const std::string suffix = "." + Fqdn(d);
                if (fqdn.size() > suffix.size() && fqdn.compare(fqdn.size() - suffix.size(), suffix.size(), suffix) == 0)
                    inDomain = true;
            }
            // Resolvers and stack are copied out so that the network waits below run without mu.
            resolvers = m.Resolvers;
        }
        stack = impl.stack;
    }
    auto answer = [&](const std::vector<netip::Addr>& addrs) {
        for (const netip::Addr& a : addrs) {
            dnsmsg::RRHeader h{fqdn, qtype, dnsmsg::ClassINET, kDnsTtl};
            // Unmap lets an IPv4-mapped address answer an A query and keeps it out of AAAA
            // answers. For other query types no record is added.
            if (qtype == dnsmsg::TypeA && a.Unmap().Is4()) reply.Answer.push_back(dnsmsg::NewA(h, a.Unmap()));
            if (qtype == dnsmsg::TypeAAAA && !a.Unmap().Is4()) reply.Answer.push_back(dnsmsg::NewAAAA(h, a));
        }
    };
    if (known) {
        answer(local);
        co_return reply.Pack();
    }
    // An unknown name under the tailnet's own domains is answered as not existing here, and the
    // question does not go on to a resolver.
    if (inDomain) {
        reply.Rcode = dnsmsg::RcodeNameError;
        co_return reply.Pack();
    }
    // Then the tailnet's resolvers, through the tunnel.
    if (!resolvers.empty() && stack) {
        Result<std::vector<uint8_t>> wire = q.Pack();
        if (!wire) co_return wire.Err();
        Error last;
        for (const netip::AddrPort& r : resolvers) {
            Result<net::PacketConnPtr> pc = co_await stack->DialUDP(ctx, netip::AddrPort(), r);
            if (!pc) {
                last = pc.Err();
                continue;
            }
            // Closing the socket ends a read that is waiting when the caller cancels.
            auto reg = ctx->OnCancel([c = *pc] { (void)c->Close(); });
            std::vector<uint8_t> buf(dnsmsg::MaxMsgSize);
            // UDP may lose packets, so the question is sent up to three times with two seconds to
            // wait for each, about six seconds before the next resolver gets its turn.
            for (int attempt = 0; attempt < 3; ++attempt) {
                co_await (*pc)->WriteTo(*wire, net::UDPAddr(r));
                (*pc)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
                net::ReadFromResult rr = co_await (*pc)->ReadFrom(buf);
                if (rr.err) {
                    last = rr.err;
                    if (ctx->Err()) break;
                    continue;
                }
                // A datagram with another ID does not belong to this question. Skipping it uses up
                // an attempt and sends the question again.
                if (dnsmsg::PeekId(std::span<const uint8_t>(buf.data(), rr.n)) != q.Id) continue;
                (void)(*pc)->Close();
                co_return std::vector<uint8_t>(buf.begin(), buf.begin() + rr.n);
            }
            (void)(*pc)->Close();
            if (ctx->Err()) co_return ctx->Err();
        }
        // Once resolvers have been tried, their failure is final: the host's resolver below is not
        // asked, so the tailnet's questions do not leak to it.
        co_return gofmt::Errorf("tailscale DNS: no answer from the tailnet's resolvers: %v", last);
    }
    // Else the host's resolver, for addresses only.
    if ((qtype == dnsmsg::TypeA || qtype == dnsmsg::TypeAAAA) && impl.opt.LookupHook) {
        std::string host = fqdn;
        if (!host.empty() && host.back() == '.') host.pop_back();
        Result<std::vector<netip::Addr>> addrs = co_await impl.opt.LookupHook(ctx, host);
        if (!addrs) co_return addrs.Err();
        answer(*addrs);
        co_return reply.Pack();
    }
    // Refused says that there is no source to ask for this question, which differs from saying
    // that the name does not exist.
    reply.Rcode = dnsmsg::RcodeRefused;
    co_return reply.Pack();
}

}  // namespace core::tailscale
