#include "core/engine/listener/listener.h"

#include <future>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/netip/netip.h"

#include "core/engine/common/runtime/runtime.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/ssserver/ssserver.h"
#include "core/engine/log/log.h"

namespace core::listener {

namespace {

// The address settings are replaced and read whole.
std::mutex addrMu;
bool allowLan = false;
std::string bindAddress = "*";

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
    std::mutex mu;
};
VmessSlot& vmessSlot() {
    static VmessSlot s;
    return s;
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
    for (std::future<void>& f : done) f.wait();
}

bool sameShadowsocks(const sslistener::ShadowsocksServer& a, const sslistener::ShadowsocksServer& b) {
    return a.String() == b.String() && a.Password == b.Password;
}

int portOf(const net::AddrPtr& addr) {
    if (!addr) return 0;
    Result<netip::HostPort> hp = netip::SplitHostPort(addr->String());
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
    bool kept = false;
    if (slot.listener) {
        if (sameShadowsocks(slot.config, wanted)) {
            kept = true;
        } else {
            (void)slot.listener->Close();
            slot.listener.reset();
            settleCloses();
        }
    }
    if (kept || !wanted.Enable) return;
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

void ReCreateVmess(const std::string& url, const constant::TunnelPtr&) {
    std::lock_guard lock(vmessSlot().mu);
    if (url.empty()) return;
    log::Errorln("Start Vmess server error: %s", "vmess server is not available yet");
}

void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool dropOld) {
    InboundTable& t = inboundTable();
    std::lock_guard lock(t.mu);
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
    if (!dropOld) return;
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

std::map<std::string, constant::InboundListenerPtr> InboundListeners() {
    InboundTable& t = inboundTable();
    std::lock_guard lock(t.mu);
    return t.listeners;
}

Ports GetPorts() {
    Ports p;
    {
        ShadowSocksSlot& slot = ssSlot();
        std::lock_guard lock(slot.mu);
        if (slot.listener) p.ShadowSocksConfig = slot.listener->Config();
    }
    (void)portOf;
    return p;
}

void StopListener() {
    ShadowSocksSlot& slot = ssSlot();
    std::lock_guard lock(slot.mu);
    if (slot.listener) {
        (void)slot.listener->Close();
        slot.listener.reset();
        settleCloses();
    }
}

}  // namespace core::listener
