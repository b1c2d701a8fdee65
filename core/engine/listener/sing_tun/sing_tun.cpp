/*
 * Turns the tun listener's configuration into a running device and stack, and tells the dialer
 * which interface leads out past the tun. New parses the options first, while there is nothing to
 * undo, then starts the monitors, the device and the stack in that order, storing each in the
 * Listener so that Close can take down a half-built one. Interface look-ups go through the shared
 * iface cache, which the finder refreshes when the kernel knows an interface the cache lacks. The
 * dialer's global finder slot is shared by all listeners and holds one finder at a time.
 */
#include "core/engine/listener/sing_tun/sing_tun.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <net/if.h>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"
#include "platform/tun/monitor.h"
#include "platform/tun/tun.h"

namespace core::sing_tun {

namespace {
// Upper bound for the device's queues: 16 loops give 8 queues, while a count of 0 gives 1.
constexpr size_t kMaxQueues = 8;
}

// Returned by New when another finder already sits in the dialer's slot.
const Error ErrTwoAutoDetect = errors::Sentinel("not allowed two tun listener using auto-detect-interface");

namespace {

// The dialer's slot changes only through here, as a compare-and-swap.
std::mutex finderSlotMu;
// Stores desired only if the slot still holds expected. New and OnReload pass null to claim an
// empty slot; Close passes its own finder to give it up. The mutex joins the separate load and
// store into one step, so two listeners cannot both find the slot empty.
bool swapFinder(const dialer::InterfaceFinderPtr& expected, dialer::InterfaceFinderPtr desired) {
    std::lock_guard lock(finderSlotMu);
    if (dialer::GlobalInterfaceFinder.Load() != expected) return false;
    dialer::GlobalInterfaceFinder.Store(std::move(desired));
    return true;
}

// Letters go on from 10 regardless of case. 99 is above every base used here, so one comparison
// with the base rejects both foreign characters and digits too large for it.
int digitOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Go's strconv.ParseUint(text, 0, 32).
Result<uint32_t> parseUint32(std::string_view text) {
    const std::string quoted = gofmt::Sprintf("%q", std::string(text));
    auto syntax = [&] { return gofmt::Errorf("strconv.ParseUint: parsing %s: invalid syntax", quoted); };
    if (text.empty()) return syntax();
    int base = 10;
    std::string_view s = text;
    bool prefixed = false;
    // A lone "0" has no second character and stays decimal. "0x10" leaves "10" in base 16, which
    // is 16, and "010" leaves "10" in base 8, which is 8.
    if (s.size() > 1 && s[0] == '0') {
        char c = s[1];
        if (c == 'x' || c == 'X')
            base = 16, s.remove_prefix(2), prefixed = true;
        else if (c == 'o' || c == 'O')
            base = 8, s.remove_prefix(2), prefixed = true;
        else if (c == 'b' || c == 'B')
            base = 2, s.remove_prefix(2), prefixed = true;
        else
            base = 8, s.remove_prefix(1), prefixed = true;
    }
    uint64_t v = 0;
    bool digits = false, lastUnderscore = prefixed;
    for (char c : s) {
        if (c == '_') {
            if (!prefixed || lastUnderscore) return syntax();
            lastUnderscore = true;
            continue;
        }
        int d = digitOf(c);
        if (d >= base) return syntax();
        v = v * uint64_t(base) + uint64_t(d);
        // Checked after each digit, so v is at most 0xffffffff before the next multiplication by
        // up to 16 and cannot overflow its 64 bits.
        if (v > 0xffffffffull)
            return gofmt::Errorf("strconv.ParseUint: parsing %s: value out of range", quoted);
        digits = true;
        lastUnderscore = false;
    }
    if ((!digits && base != 8) || lastUnderscore) return syntax();
    return uint32_t(v);
}

// Appends one range per text. On an error the ranges parsed so far stay in the vector, and New
// gives up on the whole configuration then.
template <class T>
Error parseRangeOf(std::vector<Range<T>>& ranges, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        // Splits at the first colon: "1:2:3" has the end "2:3", which fails as a number.
        size_t colon = text.find(':');
        if (colon == std::string::npos) return errors::New("missing ':' in range: " + text);
        if (colon == 0) return errors::New("missing range start: " + text);
        // A lone ":" has already been reported as a missing start.
        if (colon == text.size() - 1) return errors::New("missing range end: " + text);
        auto start = parseUint32(std::string_view(text).substr(0, colon));
        if (!start) return gofmt::Errorf("parse range start: %w", start.Err());
        auto end = parseUint32(std::string_view(text).substr(colon + 1));
        if (!end) return gofmt::Errorf("parse range end: %w", end.Err());
        ranges.push_back({T(*start), T(*end)});
    }
    return Error();
}

// Go's net.ParseMAC: colon, hyphen or dot notation, 6, 8 or 20 bytes.
Result<std::vector<uint8_t>> parseMAC(const std::string& s) {
    auto bad = [&] { return gofmt::Errorf("address %s: invalid MAC address", s); };
    std::vector<uint8_t> out;
    // The shortest valid form is 6 bytes in dot notation, "0000.0000.0000", with 14 characters.
    // The check also makes s[2] and s[4] below readable.
    if (s.size() < 14) return bad();
    // digitOf goes up to 'z', so values of 16 and above are turned into -1 here.
    auto hex = [](char c) { return digitOf(c) < 16 ? digitOf(c) : -1; };
    if (s[2] == ':' || s[2] == '-') {
        // Each byte takes two digits and a separator except the last: 6 bytes are 17 characters,
        // and 17 + 1 divides by 3. This also keeps s[i + 1] within the string.
        if ((s.size() + 1) % 3 != 0) return bad();
        const char sep = s[2];
        for (size_t i = 0; i < s.size(); i += 3) {
            int h = hex(s[i]), l = hex(s[i + 1]);
            // The last pair has no separator after it, hence the bound. The first separator sets
            // the kind, so colons and hyphens cannot be mixed.
            if (h < 0 || l < 0 || (i + 2 < s.size() && s[i + 2] != sep)) return bad();
            out.push_back(uint8_t(h << 4 | l));
        }
    } else if (s[4] == '.') {
        // Groups of four digits and a dot, without a dot at the end: 14 + 1 divides by 5.
        if ((s.size() + 1) % 5 != 0) return bad();
        for (size_t i = 0; i < s.size(); i += 5) {
            for (size_t j = 0; j < 4; j += 2) {
                int h = hex(s[i + j]), l = hex(s[i + j + 1]);
                if (h < 0 || l < 0) return bad();
                out.push_back(uint8_t(h << 4 | l));
            }
            if (i + 4 < s.size() && s[i + 4] != '.') return bad();
        }
    } else {
        return bad();
    }
    // Well-formed text can still have the wrong size: seven pairs pass the checks above and fail
    // here.
    if (out.size() != 6 && out.size() != 8 && out.size() != 20) return bad();
    return out;
}

// Entries are separated by spaces inside brackets, and an empty list gives "[]".
std::string listText(const std::vector<netip::Prefix>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i].String();
    return s + "]";
}

// An unset list becomes an empty one, so New can loop over optional settings without testing them.
// The result is a copy, which stays alive for the whole of a range-for over the call.
template <class T>
std::vector<T> valueOf(const listenerconfig::TunList<T>& l) {
    return l ? *l : std::vector<T>{};
}

// Copies 4 or 16 bytes, so v6 must be set correctly for a reader to know how much of addr counts;
// addrOf relies on it for the way back.
platform::tun::IPPrefix platformPrefix(const netip::Prefix& p) {
    platform::tun::IPPrefix out;
    out.v6 = p.Address().Is6();
    std::memcpy(out.addr.data(), p.Address().Data(), p.Address().Size());
    out.bits = p.Bits();
    return out;
}
std::vector<platform::tun::IPPrefix> platformPrefixes(const std::vector<netip::Prefix>& list) {
    std::vector<platform::tun::IPPrefix> out;
    for (const netip::Prefix& p : list) out.push_back(platformPrefix(p));
    return out;
}

// Up to three attempts; only a slow failure is tried again.
std::unique_ptr<platform::tun::Device> tunNew(const platform::tun::Options& options, std::string& err) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        auto dev = platform::tun::Device::Open(options, err);
        if (dev) return dev;
        // A failure within a second is returned at once with the message in err.
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) return nullptr;
        log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", err, attempt, kAttempts);
        // Tested after the warning, so the third slow failure is still logged, as 3/3, before
        // giving up.
        if (attempt == kAttempts) return nullptr;
    }
}

// Runs on both a change and a loss of the default interface. The cache is flushed before the
// resolver's connections are reset, so that connections made afterwards look up interfaces in a
// fresh table.
void defaultInterfaceChanged(const std::optional<platform::tun::Interface>& defaultInterface, int) {
    if (defaultInterface)
        log::Warnln("[TUN] default interface changed by monitor, => %s", defaultInterface->Name);
    else
        log::Errorln("[TUN] default interface lost by monitor");
    iface::FlushCache();
    resolver::ResetConnection();
}

platform::tun::Interface platformInterface(const iface::Interface& i) {
    platform::tun::Interface out;
    out.Index = int(i.Index);
    out.MTU = int(i.MTU);
    out.Name = i.Name;
    out.HardwareAddr = i.HardwareAddr;
    out.Flags = i.Flags;
    out.Addresses = platformPrefixes(i.Addresses);
    return out;
}

// The prefix length is dropped; only the address takes part in look-ups.
netip::Addr addrOf(const platform::tun::IPPrefix& p) {
    return netip::Addr::FromSlice(p.addr.data(), p.v6 ? 16 : 4);
}

// The cached interface with that index: none (err unset) when the table lacks it.
std::optional<platform::tun::Interface> cachedByIndex(int index, std::string& err) {
    auto all = iface::Interfaces();
    if (!all) {
        err = all.Err().Message();
        return std::nullopt;
    }
    for (const auto& [name, i] : **all)
        if (i->Index == index) return platformInterface(*i);
    return std::nullopt;
}

// "DISABLE_OVERRIDE_ANDROID_VPN" read as a Go boolean; anything else leaves the override on.
bool overrideAndroidVPN() {
    const char* v = std::getenv("DISABLE_OVERRIDE_ANDROID_VPN");
    if (!v) return true;
    auto disabled = gofmt::ParseBool(v);
    // "true" or "1" turns the override off. A value that does not parse, such as "yes", counts as
    // not disabled.
    return !(disabled && *disabled);
}

}  // namespace

Error parseRange32(std::vector<Range<uint32_t>>& ranges, const std::vector<std::string>& texts) {
    return parseRangeOf(ranges, texts);
}
Error parseRange16(std::vector<Range<uint16_t>>& ranges, const std::vector<std::string>& texts) {
    return parseRangeOf(ranges, texts);
}

Result<std::vector<netip::AddrPort>> parseDNSHijack(const std::vector<std::string>& entries,
                                                    const std::vector<netip::Prefix>& inet4,
                                                    const std::vector<netip::Prefix>& inet6,
                                                    std::vector<std::string>& dnsServers) {
    std::vector<netip::AddrPort> out;
    // Taken by value, because the text is edited before it is parsed.
    for (std::string entry : entries) {
        if (size_t at = entry.find("://"); at != std::string::npos) entry.erase(0, at + 3);
        if (size_t at = entry.find("any"); at != std::string::npos) entry.replace(at, 3, "0.0.0.0");
        auto ap = netip::ParseAddrPort(entry);
        if (!ap) return gofmt::Errorf("parse dns-hijack url error: %w", ap.Err());
        out.push_back(*ap);
    }
    for (const auto* list : {&inet4, &inet6})
        for (const netip::Prefix& p : *list) {
            netip::Addr next = p.Address().Next();
            out.emplace_back(next, 53);
            dnsServers.push_back(next.String());
        }
    return out;
}

std::string CalculateInterfaceName(std::string_view base) { return std::string(base); }

// Unlike ByIndex and ByName, a miss here does not refresh the cache.
std::optional<platform::tun::Interface> defaultInterfaceFinder::ByAddr(const platform::tun::IPPrefix& addr,
                                                                       std::string& err) {
    auto i = iface::ResolveInterfaceByAddr(addrOf(addr));
    if (!i) {
        err = i.Err().Message();
        return std::nullopt;
    }
    return platformInterface(**i);
}

std::optional<platform::tun::Interface> defaultInterfaceFinder::ByIndex(int index, std::string& err) {
    // A non-empty err marks a failed table read below, so a message left over from the caller
    // would be mistaken for one.
    err.clear();
    // Returns on a hit and on a failed read; a plain miss goes on to ask the kernel.
    if (auto i = cachedByIndex(index, err); i || !err.empty()) return i;
    char name[IF_NAMESIZE] = {};
    // The sign is tested before the cast to unsigned. Asking the kernel first means an index that
    // does not exist costs no cache refresh.
    if (index <= 0 || !if_indextoname(unsigned(index), name)) {
        err = iface::ErrIfaceNotFound.Message();
        return std::nullopt;
    }
    if (std::string updateErr = Update(); !updateErr.empty()) {
        err = updateErr;
        return std::nullopt;
    }
    // The interface can disappear between the kernel's answer and the refresh, so this look-up may
    // miss as well.
    if (auto i = cachedByIndex(index, err); i || !err.empty()) return i;
    err = iface::ErrIfaceNotFound.Message();
    return std::nullopt;
}

std::optional<platform::tun::Interface> defaultInterfaceFinder::ByName(const std::string& name,
                                                                       std::string& err) {
    auto i = iface::ResolveInterface(name);
    // The cache is refreshed only when the kernel knows the name, which is the case for an
    // interface that appeared after the table was read.
    if (!i && if_nametoindex(name.c_str()) != 0) {
        if (std::string updateErr = Update(); !updateErr.empty()) {
            err = updateErr;
            return std::nullopt;
        }
        i = iface::ResolveInterface(name);
    }
    if (!i) {
        err = i.Err().Message();
        return std::nullopt;
    }
    return platformInterface(**i);
}

// A failed table read gives an empty list, with no way for the caller to tell the two apart.
std::vector<platform::tun::Interface> defaultInterfaceFinder::Interfaces() {
    std::vector<platform::tun::Interface> out;
    if (auto all = iface::Interfaces())
        for (const auto& [name, i] : **all) out.push_back(platformInterface(*i));
    return out;
}

std::string defaultInterfaceFinder::Update() {
    // Flushing first makes the read below load the table anew instead of returning the cached one.
    // An empty string means success.
    iface::FlushCache();
    auto all = iface::Interfaces();
    return all ? std::string() : all.Err().Message();
}

// One finder serves the whole process. New hands a reference to it to each monitor, so it has to
// outlive the listeners.
defaultInterfaceFinder& InterfaceFinder() {
    static defaultInterfaceFinder finder;
    return finder;
}

std::string cDialerInterfaceFinder::DefaultInterfaceName(const netip::Addr& addr) const {
    // The cache's own look-up: the finder's ByAddr without copying the record on every dial.
    if (auto i = iface::ResolveInterfaceByAddr(addr)) return (*i)->Name;
    // Empty when the address leads to no interface and there is no monitor; the same holds below
    // while the monitor knows no default interface.
    if (!defaultInterfaceMonitor_) return {};
    auto current = defaultInterfaceMonitor_->DefaultInterface();
    return current ? current->Name : std::string();
}

std::string cDialerInterfaceFinder::FindInterfaceName(const netip::Addr& destination) {
    const std::string dst = destination.String();
    // Tries the destination itself, then the two unspecified addresses as a fallback for when the
    // first answer is the tun or nothing.
    for (const netip::Addr& a :
         {destination, netip::Addr::IPv4Unspecified(), netip::Addr::IPv6Unspecified()}) {
        std::string name = DefaultInterfaceName(a);
        // Binding to the tun would send the outgoing connection back into the device, so its own
        // name counts as a miss.
        if (name == tunName_) {
            log::Warnln("[TUN] Auto detect interface for %s get same name with tun", dst);
            continue;
        }
        if (!name.empty() && name != "<nil>") {
            log::Debugln("[TUN] Auto detect interface for %s --> %s", dst, name);
            return name;
        }
        log::Warnln("[TUN] Auto detect interface for %s get empty name.", dst);
    }
    log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", dst);
    // The result is never empty and never the tun's name, so the caller can tell a failed search
    // from a missing answer.
    return "<invalid>";
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, std::vector<inbound::Addition> additions,
                        listenerconfig::Tun options) {
    // The defaults apply only when the caller passes no additions at all; they are not merged with
    // given ones.
    if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
    if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
    // Switched off whatever the configuration says; the summary at the end prints false to match.
    options.AutoRedirect = false;

    std::string tunName = options.Device;
    // Descriptor 0 means that none was handed in. With a descriptor the configured name is kept as
    // it is, even when empty.
    if (options.FileDescriptor == 0) {
        if (tunName.empty()) tunName = CalculateInterfaceName(kDefaultDeviceName);
        options.Device = tunName;
    } else {
        log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s",
                    options.FileDescriptor, tunName);
    }

    std::vector<netip::Prefix> routes4, routes6, excludes4, excludes6;
    // The family comes from each prefix, not from the option it was listed under: an IPv6 prefix
    // in Inet4RouteAddress ends up in routes6.
    for (const auto* list : {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress})
        for (const netip::Prefix& p : valueOf(*list)) (p.Address().Is4() ? routes4 : routes6).push_back(p);
    for (const auto* list :
         {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress})
        for (const netip::Prefix& p : valueOf(*list))
            (p.Address().Is4() ? excludes4 : excludes6).push_back(p);

    std::vector<Range<uint32_t>> includeUID, excludeUID;
    std::vector<Range<uint16_t>> excludeSrcPort, excludeDstPort;
    // A single value becomes a range of one, so UID 1000 is stored as {1000, 1000} and the device
    // options need just the range form.
    for (uint32_t v : valueOf(options.IncludeUID)) includeUID.push_back({v, v});
    if (Error err = parseRange32(includeUID, valueOf(options.IncludeUIDRange)))
        return errors::Wrap("parse include_uid_range", err);
    for (uint32_t v : valueOf(options.ExcludeUID)) excludeUID.push_back({v, v});
    if (Error err = parseRange32(excludeUID, valueOf(options.ExcludeUIDRange)))
        return errors::Wrap("parse exclude_uid_range", err);
    for (uint16_t v : valueOf(options.ExcludeSrcPort)) excludeSrcPort.push_back({v, v});
    if (Error err = parseRange16(excludeSrcPort, valueOf(options.ExcludeSrcPortRange)))
        return errors::Wrap("parse exclude_src_port_range", err);
    for (uint16_t v : valueOf(options.ExcludeDstPort)) excludeDstPort.push_back({v, v});
    if (Error err = parseRange16(excludeDstPort, valueOf(options.ExcludeDstPortRange)))
        return errors::Wrap("parse exclude_dst_port_range", err);
    std::vector<std::vector<uint8_t>> includeMAC, excludeMAC;
    for (const std::string& m : valueOf(options.IncludeMACAddress)) {
        auto r = parseMAC(m);
        if (!r) return errors::Wrap("parse include_mac_address", r.Err());
        includeMAC.push_back(std::move(*r));
    }
    for (const std::string& m : valueOf(options.ExcludeMACAddress)) {
        auto r = parseMAC(m);
        if (!r) return errors::Wrap("parse exclude_mac_address", r.Err());
        excludeMAC.push_back(std::move(*r));
    }

    const std::vector<netip::Prefix> inet4 = valueOf(options.Inet4Address),
                                     inet6 = valueOf(options.Inet6Address);
    std::vector<std::string> dnsServers;
    // dnsServers is filled here but reaches the resolver only once the device is open.
    auto hijack = parseDNSHijack(valueOf(options.DNSHijack), inet4, inet6, dnsServers);
    if (!hijack) return hijack.Err();

    sing::ListenerConfig bridgeConfig;
    bridgeConfig.Tunnel = tunnel;
    bridgeConfig.Type = constant::Type::Tun;
    bridgeConfig.Additions = std::move(additions);
    auto [bridge, bridgeErr] = sing::NewListenerHandler(std::move(bridgeConfig));
    if (bridgeErr) return bridgeErr;
    // Shared by the listener and the stack. The hijack list is moved into it and is not usable
    // after this.
    auto handler = std::make_shared<ListenerHandler>(bridge, std::move(*hijack), inet4, inet6,
                                                     options.DisableICMPForwarding);

    // From here on a failure must go through fail, because there may be something to take down.
    ListenerPtr l(new Listener());
    l->options_ = options;
    l->handler_ = handler;
    l->tunName_ = tunName;
    // Close tests each member before using it, so it copes with a listener built halfway.
    auto fail = [&](Error err) -> Result<ListenerPtr> {
        (void)l->Close();
        return err;
    };

    // Either option needs the monitors. The network monitor starts first, since the default
    // interface monitor is built on a reference to it.
    if (options.AutoRoute || options.AutoDetectInterface) {
        l->networkUpdateMonitor_ = std::make_unique<platform::tun::NetworkUpdateMonitor>();
        if (std::string err = l->networkUpdateMonitor_->Start(); !err.empty())
            return fail(errors::Wrap("start NetworkUpdateMonitor", errors::New(err)));
        platform::tun::DefaultInterfaceMonitorOptions monitorOptions;
        monitorOptions.OverrideAndroidVPN = overrideAndroidVPN();
        l->defaultInterfaceMonitor_ = std::make_shared<platform::tun::DefaultInterfaceMonitor>(
            *l->networkUpdateMonitor_, InterfaceFinder(), monitorOptions);
        // Registered before Start, so a change reported right at the start is not missed.
        l->defaultInterfaceMonitor_->RegisterCallback(&defaultInterfaceChanged);
        if (std::string err = l->defaultInterfaceMonitor_->Start(); !err.empty())
            return fail(errors::Wrap("start DefaultInterfaceMonitor", errors::New(err)));
        if (options.AutoDetectInterface) {
            auto finder = std::make_shared<cDialerInterfaceFinder>(tunName, l->defaultInterfaceMonitor_);
            // finder_ is set only after the slot has been won. A listener that loses keeps it
            // empty, and its Close leaves the other one's finder in place.
            if (!swapFinder(nullptr, finder)) return fail(ErrTwoAutoDetect);
            l->finder_ = std::move(finder);
        }
    }

    // The same value goes to the device and to the stack, which must agree on the packet size.
    const uint32_t mtu = options.MTU == 0 ? 9000 : options.MTU;
    platform::tun::Options devOptions;
    devOptions.Name = tunName;
    devOptions.Inet4Address = platformPrefixes(inet4);
    devOptions.Inet6Address = platformPrefixes(inet6);
    devOptions.MTU = mtu;
    devOptions.AutoRoute = options.AutoRoute;
    devOptions.StrictRoute = options.StrictRoute;
    devOptions.GSO = options.GSO;
    // Each stack reads every queue on its own: the userspace stack with one instance per queue on a
    // loop of its own, the system stack with one thread per queue.
    devOptions.Queues = uint32_t(std::clamp<size_t>(runtime::LoopCount(), 1, kMaxQueues));
    devOptions.Inet4RouteAddress = platformPrefixes(routes4);
    devOptions.Inet6RouteAddress = platformPrefixes(routes6);
    devOptions.Inet4RouteExcludeAddress = platformPrefixes(excludes4);
    devOptions.Inet6RouteExcludeAddress = platformPrefixes(excludes6);
    // Zero and negative indexes leave the platform's own defaults in place, here and in the next
    // line.
    if (options.IPRoute2TableIndex > 0) devOptions.TableIndex = uint32_t(options.IPRoute2TableIndex);
    if (options.IPRoute2RuleIndex > 0) devOptions.RuleIndex = uint32_t(options.IPRoute2RuleIndex);
    // Single addresses become full-length prefixes, /32 for IPv4 and /128 for IPv6.
    for (const netip::Addr& a : valueOf(options.LoopbackAddress))
        (a.Is4() ? devOptions.Inet4LoopbackAddress : devOptions.Inet6LoopbackAddress)
            .push_back(platformPrefix(netip::Prefix(a, a.BitLen())));
    devOptions.IncludeInterface = valueOf(options.IncludeInterface);
    devOptions.ExcludeInterface = valueOf(options.ExcludeInterface);
    devOptions.IncludeUID = std::move(includeUID);
    devOptions.ExcludeUID = std::move(excludeUID);
    devOptions.ExcludeSrcPort = std::move(excludeSrcPort);
    devOptions.ExcludeDstPort = std::move(excludeDstPort);
    devOptions.IncludeAndroidUser = valueOf(options.IncludeAndroidUser);
    devOptions.IncludePackage = valueOf(options.IncludePackage);
    devOptions.ExcludePackage = valueOf(options.ExcludePackage);
    devOptions.IncludeMACAddress = std::move(includeMAC);
    devOptions.ExcludeMACAddress = std::move(excludeMAC);
    // Null when neither auto option is set. The device gets a plain pointer and not ownership, so
    // Close shuts the device before the monitor.
    devOptions.InterfaceMonitor = l->defaultInterfaceMonitor_.get();
    devOptions.FileDescriptor = int(options.FileDescriptor);
    devOptions.RecvMsgX = options.RecvMsgX;
    devOptions.SendMsgX = options.SendMsgX;
    std::string devErr;
    l->tunIf_ = tunNew(devOptions, devErr);
    if (!l->tunIf_) return fail(errors::Wrap("configure tun interface", errors::New(devErr)));

    // Recorded before the blacklist is changed, so Close removes the entries even if the stack
    // fails below.
    l->dnsServerIp_ = dnsServers;
    resolver::AddSystemDnsBlacklist(dnsServers);

    StackOptions so;
    // A plain pointer: the listener keeps the device and must outlast the stack's use of it.
    so.Device = l->tunIf_.get();
    so.Handler = handler;
    so.Inet4Address = inet4;
    so.Inet6Address = inet6;
    so.MTU = mtu;
    // Unset timeouts become 300 for UDP and 10 for ICMP.
    so.UDPTimeout = options.UDPTimeout == 0 ? 300 : options.UDPTimeout;
    so.ICMPTimeout = options.ICMPTimeout == 0 ? 10 : options.ICMPTimeout;
    so.EndpointIndependentNat = options.EndpointIndependentNat;
    auto stack = NewStack(options.Stack, std::move(so));
    if (!stack) return fail(stack.Err());
    // Stored before Start, so a stack that fails to start is closed by fail too.
    l->tunStack_ = std::move(*stack);
    if (Error err = l->tunStack_->Start()) return fail(err);

    // Drops resolver connections made before the tun was up.
    if (!options.AutoDetectInterface) resolver::ResetConnection();

    l->addrStr_ = gofmt::Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", tunName,
                                 listText(inet4), listText(inet6), mtu, options.AutoRoute, false,
                                 constant::String(options.Stack));
    return l;
}

void Listener::OnReload() {
    // Claims the slot again if it has become empty in the meantime. When it is taken, even by this
    // finder, the swap fails and nothing changes.
    if (finder_) (void)swapFinder(nullptr, finder_);
}

Error Listener::Close() {
    // A repeated call, such as the destructor's after an explicit Close, does nothing and reports
    // no error.
    if (closed_) return Error();
    closed_ = true;
    // Each part is closed even if an earlier one failed, and the last error is the one returned.
    Error last;
    if (!dnsServerIp_.empty()) resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
    // Empties the slot only while it still holds this listener's finder.
    if (finder_) (void)swapFinder(finder_, nullptr);
    // The order is the reverse of New: the stack uses the device, the device points to the default
    // interface monitor, and that one refers to the network monitor.
    if (tunStack_)
        if (Error err = tunStack_->Close()) last = err;
    if (tunIf_)
        if (std::string err = tunIf_->Close(); !err.empty()) last = errors::New(err);
    if (defaultInterfaceMonitor_)
        if (std::string err = defaultInterfaceMonitor_->Close(); !err.empty()) last = errors::New(err);
    if (networkUpdateMonitor_)
        if (std::string err = networkUpdateMonitor_->Close(); !err.empty()) last = errors::New(err);
    return last;
}

Listener::~Listener() { (void)Close(); }

}  // namespace core::sing_tun
