#include "core/engine/listener/listener.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/netip/netip.h"

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/redir/redir.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/sing_tun/sing_tun.h"
#include "core/engine/listener/socks/socks.h"
#include "core/engine/listener/ssserver/ssserver.h"
#include "core/engine/listener/tproxy/tproxy.h"
#include "core/engine/listener/tuic/tuic.h"
#include "core/engine/listener/tunnel/tunnel.h"
#include "core/engine/listener/vmess/vmess.h"
#include "core/engine/log/log.h"

namespace core::listener {

namespace {

// The address settings are replaced and read whole.
std::mutex addrMu;
bool allowLan = false;
std::string bindAddress = "*";

// A classic port: a TCP server and, for some kinds, its UDP companion, filled and emptied together
// (redirect and TProxy may run without the companion).
template <class TCP, class UDP>
struct PortSlot {
    std::mutex mu;
    std::shared_ptr<TCP> tcp;
    std::shared_ptr<UDP> udp;
};
struct NoUDP {
    std::string RawAddress() const { return {}; }
    Error Close() { return Error(); }
};

PortSlot<httplistener::Listener, NoUDP>& httpSlot() {
    static PortSlot<httplistener::Listener, NoUDP> s;
    return s;
}
PortSlot<httplistener::Listener, sockslistener::UDPListener>& socksSlot() {
    static PortSlot<httplistener::Listener, sockslistener::UDPListener> s;
    return s;
}
PortSlot<httplistener::Listener, sockslistener::UDPListener>& mixedSlot() {
    static PortSlot<httplistener::Listener, sockslistener::UDPListener> s;
    return s;
}
PortSlot<redir::Listener, tproxy::UDPListener>& redirSlot() {
    static PortSlot<redir::Listener, tproxy::UDPListener> s;
    return s;
}
PortSlot<tproxy::Listener, tproxy::UDPListener>& tproxySlot() {
    static PortSlot<tproxy::Listener, tproxy::UDPListener> s;
    return s;
}

template <class T>
bool closeIf(std::shared_ptr<T>& server) {
    if (!server) return false;
    (void)server->Close();
    server.reset();
    return true;
}

struct TunnelTables {
    std::mutex mu;
    struct TCPForward {
        std::shared_ptr<tunnellistener::Listener> l;
        std::string addr, target, proxy;
    };
    struct UDPForward {
        std::shared_ptr<tunnellistener::PacketConn> l;
        std::string addr, target, proxy;
    };
    std::map<std::string, TCPForward> tcp;
    std::map<std::string, UDPForward> udp;
};
TunnelTables& tunnelTables() {
    static TunnelTables t;
    return t;
}

struct ShadowSocksSlot {
    std::mutex mu;
    std::shared_ptr<constant::MultiAddrListener> listener;
    // What the running server was made from: its reported text leaves the password out, yet a new
    // password must restart it.
    sslistener::ShadowsocksServer config;
};
ShadowSocksSlot& ssSlot() {
    static ShadowSocksSlot s;
    return s;
}

struct VmessSlot {
    std::mutex mu;  // held for a whole re-creation
    std::shared_ptr<vmesslistener::Listener> listener;
};
VmessSlot& vmessSlot() {
    static VmessSlot s;
    return s;
}

// The `tuic-server` section's server, the record it was made from, and the record given last
// (whatever became of it).
struct TuicSlot {
    std::mutex mu;  // guards listener, config and last
    std::shared_ptr<tuiclistener::Listener> listener;
    listenerconfig::TuicServer config;
    listenerconfig::TuicServer last;
};
TuicSlot& tuicSlot() {
    static TuicSlot s;
    return s;
}

// The top-level `tun` section's device and the record applied last (also after a failed start,
// then with Enable false).
struct TunSlot {
    std::mutex mu;  // guards listener and last
    sing_tun::ListenerPtr listener;
    listenerconfig::Tun last;
};
TunSlot& tunSlot() {
    static TunSlot s;
    return s;
}
void closeTunListener(TunSlot& s) {
    if (!s.listener) return;
    (void)s.listener->Close();
    s.listener.reset();
}

struct InboundTable {
    std::mutex mu;
    std::map<std::string, constant::InboundListenerPtr> listeners;
};
InboundTable& inboundTable() {
    static InboundTable t;
    return t;
}

// A socket closed from off its loop is released by a handler posted to that loop; once a later
// handler has run on every other loop, the addresses closed so far are free to bind again.
void settleCloses() {
    runtime::Loop* here = runtime::CurrentLoop();
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < runtime::LoopCount(); ++i) {
        runtime::Loop& loop = runtime::LoopAt(i);
        if (&loop == here) continue;
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        runtime::asio::post(runtime::LoopContext(loop), [p] { p->set_value(); });
    }
    // Bounded: a loop that is itself waiting for one of our locks must not hold us for good; a bind
    // that then still finds its address taken is logged like any other start failure.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::future<void>& f : done) (void)f.wait_until(until);
}

bool sameShadowsocks(const sslistener::ShadowsocksServer& a, const sslistener::ShadowsocksServer& b) {
    return a.String() == b.String() && a.Password == b.Password;
}

int portOf(const std::string& addr) {
    Result<netip::HostPort> hp = netip::SplitHostPort(addr);
    if (!hp) return 0;
    int port = 0;
    for (char c : hp->port) {
        if (c < '0' || c > '9' || port > 65535) return 0;
        port = port * 10 + (c - '0');
    }
    return port;
}

}  // namespace

std::string Ports::JSON() const {
    nlohmann::ordered_json j = {{"port", Port},
                                {"socks-port", SocksPort},
                                {"redir-port", RedirPort},
                                {"tproxy-port", TProxyPort},
                                {"mixed-port", MixedPort},
                                {"ss-config", ShadowSocksConfig},
                                {"vmess-config", VmessConfig}};
    Result<std::string> text = gofmt::MarshalJSON(j);
    return text ? *text : std::string();
}

void SetAllowLan(bool allow) {
    std::lock_guard lock(addrMu);
    allowLan = allow;
}

bool AllowLan() {
    std::lock_guard lock(addrMu);
    return allowLan;
}

void SetBindAddress(std::string host) {
    std::lock_guard lock(addrMu);
    bindAddress = std::move(host);
}

std::string BindAddress() {
    std::lock_guard lock(addrMu);
    return bindAddress;
}

std::string GenAddr(const std::string& bind, int port, bool lan) {
    if (!lan) return gofmt::Sprintf("127.0.0.1:%d", port);
    if (bind == "*") return gofmt::Sprintf(":%d", port);
    return gofmt::Sprintf("%s:%d", bind, port);
}

bool PortIsZero(const std::string& addr) {
    Result<netip::HostPort> hp = netip::SplitHostPort(addr);
    return !hp || hp->port.empty() || hp->port == "0";
}

namespace {

// The steps every classic port shares. A pair kind (SOCKS, mixed) keeps both slots or neither;
// a companion kind (redirect, TProxy) keeps its TCP server when only the UDP one fails.
enum class Pairing { None, Pair, Companion };

template <class Slot, class StartTCP, class StartUDP>
void reCreate(Slot& slot, int port, Pairing pairing, const char* kind, const char* success, StartTCP startTCP,
              StartUDP startUDP) {
    std::lock_guard lock(slot.mu);
    const std::string addr = GenAddr(BindAddress(), port, AllowLan());
    bool closed = false;
    if (pairing == Pairing::Companion) {
        if (slot.tcp && slot.tcp->RawAddress() == addr) return;
        closed |= closeIf(slot.tcp);
        if (slot.udp && slot.udp->RawAddress() == addr) return;
        closed |= closeIf(slot.udp);
    } else {
        if (slot.tcp && slot.tcp->RawAddress() != addr) closed |= closeIf(slot.tcp);
        if (slot.udp && slot.udp->RawAddress() != addr) closed |= closeIf(slot.udp);
        if (slot.tcp && (pairing == Pairing::None || slot.udp)) return;
    }
    if (closed) settleCloses();
    if (PortIsZero(addr)) return;
    auto tcp = startTCP(addr);
    if (!tcp) {
        log::Errorln("Start %s server error: %s", kind, tcp.Err().Message());
        return;
    }
    if (pairing != Pairing::None) {
        auto udp = startUDP(addr);
        if (!udp) {
            if (pairing == Pairing::Pair) {
                (void)(*tcp)->Close();
                settleCloses();
                log::Errorln("Start %s server error: %s", kind, udp.Err().Message());
                return;
            }
            log::Warnln("Failed to start %s UDP Listener: %s", kind, udp.Err().Message());
        } else {
            slot.udp = std::move(*udp);
        }
    }
    slot.tcp = std::move(*tcp);
    log::Infoln(success, slot.tcp->Address());
}

Result<std::shared_ptr<NoUDP>> noUDP(const std::string&) { return std::shared_ptr<NoUDP>(); }

}  // namespace

void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel) {
    reCreate(
        httpSlot(), port, Pairing::None, "HTTP", "HTTP proxy listening at: %s",
        [&](const std::string& addr) { return httplistener::New(addr, tunnel, {}); }, noUDP);
}

void ReCreateSocks(int port, const constant::TunnelPtr& tunnel) {
    reCreate(
        socksSlot(), port, Pairing::Pair, "SOCKS", "SOCKS proxy listening at: %s",
        [&](const std::string& addr) { return sockslistener::New(addr, tunnel, {}); },
        [&](const std::string& addr) { return sockslistener::NewUDP(addr, tunnel, {}); });
}

void ReCreateMixed(int port, const constant::TunnelPtr& tunnel) {
    reCreate(
        mixedSlot(), port, Pairing::Pair, "Mixed(http+socks)", "Mixed(http+socks) proxy listening at: %s",
        [&](const std::string& addr) { return mixed::New(addr, tunnel, {}); },
        [&](const std::string& addr) { return sockslistener::NewUDP(addr, tunnel, {}); });
}

void ReCreateRedir(int port, const constant::TunnelPtr& tunnel) {
    reCreate(
        redirSlot(), port, Pairing::Companion, "Redir", "Redirect proxy listening at: %s",
        [&](const std::string& addr) { return redir::New(addr, tunnel, {}); },
        [&](const std::string& addr) { return tproxy::NewUDP(addr, tunnel, {}); });
}

void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel) {
    reCreate(
        tproxySlot(), port, Pairing::Companion, "TProxy", "TProxy server listening at: %s",
        [&](const std::string& addr) { return tproxy::New(addr, tunnel, {}); },
        [&](const std::string& addr) { return tproxy::NewUDP(addr, tunnel, {}); });
}

void PatchTunnel(const std::vector<listenerconfig::Tunnel>& tunnels, const constant::TunnelPtr& tunnel) {
    struct AddrProxy {
        std::string network, addr, target, proxy;
        bool operator==(const AddrProxy&) const = default;
        std::string Key() const { return addr + "/" + target + "/" + proxy; }
    };
    TunnelTables& t = tunnelTables();
    std::lock_guard lock(t.mu);
    std::vector<AddrProxy> running, wanted;
    for (const auto& [key, f] : t.tcp) running.push_back({"tcp", f.addr, f.target, f.proxy});
    for (const auto& [key, f] : t.udp) running.push_back({"udp", f.addr, f.target, f.proxy});
    for (const listenerconfig::Tunnel& e : tunnels)
        for (const std::string& n : e.Network) wanted.push_back({n, e.Address, e.Target, e.Proxy});
    auto contains = [](const std::vector<AddrProxy>& list, const AddrProxy& r) {
        return std::find(list.begin(), list.end(), r) != list.end();
    };
    bool closed = false;
    for (const AddrProxy& r : running) {
        if (contains(wanted, r)) continue;
        if (r.network == "tcp") {
            auto it = t.tcp.find(r.Key());
            if (it != t.tcp.end()) {
                (void)it->second.l->Close();
                t.tcp.erase(it);
            }
        } else {
            auto it = t.udp.find(r.Key());
            if (it != t.udp.end()) {
                (void)it->second.l->Close();
                t.udp.erase(it);
            }
        }
        closed = true;
    }
    if (closed) settleCloses();
    std::shared_ptr<constant::InboundListenConfig> lc = inbound::NewListenConfig(0);
    for (const AddrProxy& r : wanted) {
        if (contains(running, r)) continue;
        if (r.network == "tcp") {
            if (t.tcp.contains(r.Key())) continue;  // a duplicate entry
            auto l = tunnellistener::New(r.addr, r.target, r.proxy, lc, tunnel, {});
            if (!l) {
                log::Errorln("Start tunnel %s error: %s", r.target, l.Err().Message());
                continue;
            }
            t.tcp[r.Key()] = {*l, r.addr, r.target, r.proxy};
            log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", r.target, r.proxy, (*l)->Address());
        } else {
            if (t.udp.contains(r.Key())) continue;
            auto l = tunnellistener::NewUDP(r.addr, r.target, r.proxy, lc, tunnel, {});
            if (!l) {
                log::Errorln("Start tunnel %s error: %s", r.target, l.Err().Message());
                continue;
            }
            t.udp[r.Key()] = {*l, r.addr, r.target, r.proxy};
            log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", r.target, r.proxy, (*l)->Address());
        }
    }
}

// Keeps a running server whose settings are unchanged (true), or closes whatever runs.
template <class Slot>
bool keepOrClose(Slot& slot, bool same) {
    if (same) return true;
    if (slot.listener) {
        (void)slot.listener->Close();
        slot.listener.reset();
        settleCloses();
    }
    return false;
}

void ReCreateShadowSocks(const std::string& url, const constant::TunnelPtr& tunnel) {
    ShadowSocksSlot& slot = ssSlot();
    std::lock_guard lock(slot.mu);
    sslistener::ShadowsocksServer wanted;
    if (Result<sslistener::SSURL> u = sslistener::ParseSSURL(url)) {
        wanted.Udp = true;
        wanted.Enable = !url.empty();
        wanted.Listen = u->addr;
        wanted.Cipher = u->cipher;
        wanted.Password = u->password;
    }
    if (keepOrClose(slot, slot.listener && sameShadowsocks(slot.config, wanted)) || !wanted.Enable) return;
    Result<std::shared_ptr<constant::MultiAddrListener>> l =
        ssserver::New(sslistener::NewPlainListenConfig(), tunnel, {}, wanted);
    if (!l) {
        log::Errorln("Start ShadowSocks server error: %s", l.Err().Message());
        return;
    }
    slot.listener = std::move(*l);
    slot.config = std::move(wanted);
    for (const net::AddrPtr& a : slot.listener->AddrList())
        log::Infoln("ShadowSocks proxy listening at: %s", a->String());
}

void ReCreateVmess(const std::string& url, const constant::TunnelPtr& tunnel) {
    VmessSlot& slot = vmessSlot();
    std::lock_guard lock(slot.mu);
    vmesslistener::VmessServer wanted;
    if (Result<vmesslistener::VmessURL> u = vmesslistener::ParseVmessURL(url)) {
        wanted.Enable = !url.empty();
        wanted.Listen = u->addr;
        wanted.Users = {{u->username, u->password, 1}};
    }
    // The text carries the user id's digest, so a new id restarts the server too.
    if (keepOrClose(slot, slot.listener && slot.listener->Config() == wanted.String()) || !wanted.Enable)
        return;
    Result<std::shared_ptr<vmesslistener::Listener>> l =
        vmesslistener::New(std::move(wanted), sslistener::NewPlainListenConfig(), tunnel, {});
    if (!l) {
        log::Errorln("Start Vmess server error: %s", l.Err().Message());
        return;
    }
    slot.listener = std::move(*l);
    for (const net::AddrPtr& a : slot.listener->AddrList())
        log::Infoln("Vmess proxy listening at: %s", a->String());
}

void ReCreateTuic(listenerconfig::TuicServer config, const constant::TunnelPtr& tunnel) {
    TuicSlot& slot = tuicSlot();
    std::lock_guard lock(slot.mu);
    struct Remember {
        TuicSlot& slot;
        const listenerconfig::TuicServer& config;
        ~Remember() { slot.last = config; }
    } remember{slot, config};
    bool kept = false;
    if (slot.listener) {
        // The records as given: a running server whose settings did not change keeps its clients.
        if (slot.config == config) {
            kept = true;
        } else {
            (void)slot.listener->Close();
            slot.listener.reset();
        }
    }
    if (kept || !config.Enable) return;
    Result<std::shared_ptr<tuiclistener::Listener>> l =
        tuiclistener::New(config, inbound::NewListenConfig(), tunnel, {});
    if (!l) {
        log::Errorln("Start Tuic server error: %s", l.Err().Message());
        return;
    }
    slot.listener = std::move(*l);
    slot.config = config;
    for (const net::AddrPtr& a : slot.listener->AddrList())
        log::Infoln("Tuic proxy listening at: %s", a->String());
}

listenerconfig::TuicServer GetTuicConf() {
    TuicSlot& slot = tuicSlot();
    std::lock_guard lock(slot.mu);
    return slot.listener ? slot.listener->Record() : listenerconfig::TuicServer{};
}

listenerconfig::TuicServer LastTuicSettings() {
    TuicSlot& slot = tuicSlot();
    std::lock_guard lock(slot.mu);
    return slot.last;
}

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool dropOld) {
    InboundTable& t = inboundTable();
    std::lock_guard lock(t.mu);
    // Dropped names go first, so that an inbound that only changed its name can bind its address.
    if (dropOld) {
        bool closed = false;
        for (auto it = t.listeners.begin(); it != t.listeners.end();) {
            if (listeners.contains(it->first)) {
                ++it;
                continue;
            }
            (void)it->second->Close();
            it = t.listeners.erase(it);
            closed = true;
        }
        if (closed) settleCloses();
    }
    for (const auto& [name, fresh] : listeners) {
        if (!fresh) continue;
        auto it = t.listeners.find(name);
        if (it != t.listeners.end()) {
            if (it->second->Config()->Equal(*fresh->Config())) continue;
            (void)it->second->Close();
            t.listeners.erase(it);
            settleCloses();
        }
        if (Error err = fresh->Listen(tunnel)) {
            log::Errorln("Listener %s listen err: %s", name, err.Message());
            // Servers it opened for earlier addresses would otherwise hold their ports.
            (void)fresh->Close();
            settleCloses();
            continue;
        }
        t.listeners.emplace(name, fresh);
    }
}

std::map<std::string, constant::InboundListenerPtr> InboundListeners() {
    InboundTable& t = inboundTable();
    std::lock_guard lock(t.mu);
    return t.listeners;
}

Ports GetPorts() {
    Ports p;
    auto port = [](auto& slot) {
        std::lock_guard lock(slot.mu);
        if (!slot.tcp) return 0;
        return portOf(slot.tcp->Address());
    };
    p.Port = port(httpSlot());
    p.SocksPort = port(socksSlot());
    p.RedirPort = port(redirSlot());
    p.TProxyPort = port(tproxySlot());
    p.MixedPort = port(mixedSlot());
    {
        ShadowSocksSlot& slot = ssSlot();
        std::lock_guard lock(slot.mu);
        if (slot.listener) p.ShadowSocksConfig = slot.listener->Config();
    }
    {
        VmessSlot& slot = vmessSlot();
        std::lock_guard lock(slot.mu);
        if (slot.listener) p.VmessConfig = slot.listener->Config();
    }
    return p;
}

void ReCreateTun(listenerconfig::Tun tun, const constant::TunnelPtr& tunnel) {
    tun.Sort();
    TunSlot& s = tunSlot();
    std::lock_guard lock(s.mu);
    if (s.listener && tun.Equal(s.last)) {
        s.listener->OnReload();
    } else {
        closeTunListener(s);
        if (tun.Enable) {
            auto l = sing_tun::New(tunnel, {}, tun);
            if (l) {
                s.listener = *l;
                log::Infoln("[TUN] Tun adapter listening at: %s", s.listener->Address());
            } else {
                log::Errorln("Start TUN listening error: %s", l.Err().Message());
                tun.Enable = false;
            }
        }
    }
    s.last = std::move(tun);
}

listenerconfig::Tun GetTunConf() {
    TunSlot& s = tunSlot();
    std::lock_guard lock(s.mu);
    return s.listener ? s.listener->Config() : s.last;
}

void Cleanup() {
    TunSlot& s = tunSlot();
    std::lock_guard lock(s.mu);
    closeTunListener(s);
}

void StopListener() {
    bool closed = false;
    auto stop = [&](auto& slot) {
        std::lock_guard lock(slot.mu);
        closed |= closeIf(slot.tcp);
        closed |= closeIf(slot.udp);
    };
    stop(socksSlot());
    stop(httpSlot());
    stop(redirSlot());
    stop(tproxySlot());
    stop(mixedSlot());
    {
        TunSlot& tun = tunSlot();
        std::lock_guard lock(tun.mu);
        closeTunListener(tun);
    }
    if (closed) settleCloses();
    auto stopServer = [](auto& slot) {
        std::lock_guard lock(slot.mu);
        keepOrClose(slot, false);
    };
    stopServer(ssSlot());
    stopServer(vmessSlot());
    stopServer(tuicSlot());
}

}  // namespace core::listener
