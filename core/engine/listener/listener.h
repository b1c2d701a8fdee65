#pragma once

// The set of inbounds running in the core and how a new configuration patches it: the classic
// single ports of the general settings (one slot each), the fixed tunnels, and the named inbounds
// of the listeners section. Only what changed is closed and started again, so connections through
// unchanged inbounds survive an apply. No operation fails: failures are logged and leave the slot
// empty.

#include <map>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/config/tuic.h"
#include "core/engine/listener/config/tun.h"

namespace core::listener {

// The classic ports as they run; 0 and empty texts for empty slots.
struct Ports {
    int Port = 0;
    int SocksPort = 0;
    int RedirPort = 0;
    int TProxyPort = 0;
    int MixedPort = 0;
    std::string ShadowSocksConfig;
    std::string VmessConfig;
    // {"port":..,"socks-port":..,"redir-port":..,"tproxy-port":..,"mixed-port":..,"ss-config":..,"vmess-config":..}
    std::string JSON() const;
};

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// Re-create one classic port: a server whose address (from the port and the address settings)
// changed is closed; port 0 leaves the slot empty.
void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel);
void ReCreateSocks(int port, const constant::TunnelPtr& tunnel);
void ReCreateRedir(int port, const constant::TunnelPtr& tunnel);
void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel);
void ReCreateMixed(int port, const constant::TunnelPtr& tunnel);

void ReCreateShadowSocks(const std::string& url, const constant::TunnelPtr& tunnel);
void ReCreateVmess(const std::string& url, const constant::TunnelPtr& tunnel);

// Re-creates the server of the `tuic-server` section: one whose record is unchanged keeps running;
// the record is remembered as the last TUIC settings whatever happens.
void ReCreateTuic(listenerconfig::TuicServer config, const constant::TunnelPtr& tunnel);
// The running server's record (defaults filled in), else an all-zero record.
listenerconfig::TuicServer GetTuicConf();
// The record given to ReCreateTuic last; a patch of `tuic-server` starts from it.
listenerconfig::TuicServer LastTuicSettings();

// Starts the forwards the entries name and the running set lacks, after closing those no entry
// names any more.
void PatchTunnel(const std::vector<listenerconfig::Tunnel>& tunnels, const constant::TunnelPtr& tunnel);

// Keeps every running inbound whose option record equals the new one of the same name; closes and
// replaces the others; with dropOld also closes those whose names are gone.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool dropOld);

// Re-creates the device of the `tun` section from the record (sorted first); a running device whose
// record is unchanged is only reloaded. A failed start is logged and remembered with Enable false.
void ReCreateTun(listenerconfig::Tun tun, const constant::TunnelPtr& tunnel);
// The running device's record, else the one applied last.
listenerconfig::Tun GetTunConf();
// Closes the device of the `tun` section (the core's shutdown).
void Cleanup();

Ports GetPorts();
// Closes the classic inbounds; the tunnels and the listeners section keep running.
void StopListener();

// The listen address of a single port: "127.0.0.1:%d" without LAN access, ":%d" for the bind
// address "*", else "%s:%d" with the bind address as it is.
std::string GenAddr(const std::string& bindAddress, int port, bool allowLan);
// True when the address has no port, or port "0": no server.
bool PortIsZero(const std::string& addr);

// The configured inbounds that run now, by name (tests and the control API's view).
std::map<std::string, constant::InboundListenerPtr> InboundListeners();

}  // namespace core::listener
