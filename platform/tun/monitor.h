#pragma once

// The host's network as the TUN device and its users watch it: a finder for the interfaces (the
// core supplies one backed by its interface cache), a network-change monitor that calls back on
// every change of links, addresses or routes, and a default-interface monitor built on it that
// follows the interface of the main table's default route.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun/tun.h"

namespace platform::tun {

// One interface of the host, in the layout the finder gives it.
struct Interface {
    int Index = 0;
    int MTU = 0;
    std::string Name;
    std::vector<uint8_t> HardwareAddr;
    uint32_t Flags = 0;
    std::vector<IPPrefix> Addresses;
};

// Where the monitors learn about interfaces. Lookups give no interface and set err when there is
// none; Update gives an error text or an empty one.
class InterfaceFinder {
  public:
    virtual ~InterfaceFinder() = default;
    // The prefix's bits are not read: only its address.
    virtual std::optional<Interface> ByAddr(const IPPrefix& addr, std::string& err) = 0;
    virtual std::optional<Interface> ByIndex(int index, std::string& err) = 0;
    virtual std::optional<Interface> ByName(const std::string& name, std::string& err) = 0;
    virtual std::vector<Interface> Interfaces() = 0;
    virtual std::string Update() = 0;
};

// Calls every registered callback on its own thread after each burst of rtnetlink notices.
class NetworkUpdateMonitor {
  public:
    using Callback = std::function<void()>;
    NetworkUpdateMonitor() = default;
    ~NetworkUpdateMonitor();
    NetworkUpdateMonitor(const NetworkUpdateMonitor&) = delete;
    NetworkUpdateMonitor& operator=(const NetworkUpdateMonitor&) = delete;

    // Callbacks registered before Start are called from the first notice on. Unregistering waits
    // for a callback that is running.
    int RegisterCallback(Callback callback);
    void UnregisterCallback(int id);
    // Subscribes in the calling thread's network namespace; an error text or an empty one.
    std::string Start();
    // Stops the thread; an error text or an empty one.
    std::string Close();

  private:
    void loop();
    int sock_ = -1;
    int wake_ = -1;
    std::mutex mu_;  // guards callbacks_ and nextId_; held while calling back
    std::vector<std::pair<int, Callback>> callbacks_;
    int nextId_ = 0;
    std::thread thread_;
};

struct DefaultInterfaceMonitorOptions {
    // An interface never taken as the default (the device's own), by index.
    int SkipIndex = 0;
    // Lets a VPN interface of another app be the default; only Android has such interfaces.
    bool OverrideAndroidVPN = false;
};

// The interface of the main table's default route (the lowest metric of either family). Its
// callbacks run on the network monitor's thread when that interface changes, with the new one or
// none; the flags are reserved for kinds of change and are 0 here.
class DefaultInterfaceMonitor {
  public:
    using Callback = std::function<void(const std::optional<Interface>& defaultInterface, int flags)>;
    DefaultInterfaceMonitor(NetworkUpdateMonitor& network, InterfaceFinder& finder,
                            DefaultInterfaceMonitorOptions options);
    ~DefaultInterfaceMonitor();
    DefaultInterfaceMonitor(const DefaultInterfaceMonitor&) = delete;
    DefaultInterfaceMonitor& operator=(const DefaultInterfaceMonitor&) = delete;

    void RegisterCallback(Callback callback);
    // Reads the current default; an error text or an empty one.
    std::string Start();
    std::optional<Interface> DefaultInterface() const;
    bool OverrideAndroidVPN() const { return options_.OverrideAndroidVPN; }
    // No callback runs after Close; an error text or an empty one.
    std::string Close();

  private:
    void update();

    NetworkUpdateMonitor& network_;
    InterfaceFinder& finder_;
    DefaultInterfaceMonitorOptions options_;
    mutable std::mutex mu_;  // guards current_ and callbacks_
    std::optional<Interface> current_;
    std::vector<Callback> callbacks_;
    int networkCallback_ = -1;  // the registration on network_ while started
};

// The index of the interface that the main table's default route leaves through (the lowest
// metric of either family), other than skipIndex; 0 when there is none or the table cannot be read
// (err then says why).
int DefaultRouteIndex(int skipIndex, std::string& err);

}  // namespace platform::tun
