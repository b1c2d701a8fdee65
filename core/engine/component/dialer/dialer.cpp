/*
 * Turns a host and port into one live connection, and opens UDP sockets with the same choice of
 * interface and routing mark. Options are folded into one record, the host is resolved, and the
 * addresses go to a serial, parallel or dual-stack strategy, which ends in dialContext for a
 * single address. Racing tasks report through a shared mailbox: the collector takes a winner and
 * marks the mailbox returned, after which a late racer closes its own connection. Interface and
 * mark options win over the process-wide settings.
 */
#include "core/engine/component/dialer/dialer.h"

#include <chrono>
#include <deque>
#include <optional>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/dialer/bind.h"
#include "core/engine/component/dialer/tfo.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "core/engine/constant/features/features.h"

namespace core::dialer {

const Error ErrNoIPAddress = errors::Sentinel("no ip address");
const Error ErrInvalidNetStack = errors::Sentinel("invalided network stack");

Setting<std::string> GlobalInterfaceName;
Setting<InterfaceFinderPtr> GlobalInterfaceFinder;
std::atomic<int32_t> GlobalRoutingMark{0};

namespace {

using Clock = runtime::Clock;
using namespace std::chrono_literals;
using Addrs = std::vector<netip::Addr>;

// The length of one tick in dualStackDialContext, which is how long a connection of the family
// that is not preferred may have to wait for the preferred one.
constexpr auto kFallbackDelay = 300ms;

std::atomic<bool> tcpConcurrent{false};

// Fixed before the first dial, from the version facts of the process start.
bool tfoUnavailable() {
    static const bool unavailable =
        tfoUnavailableOn(constant::features::WindowsMajorVersion(), constant::features::WindowsBuildNumber());
    return unavailable;
}

// A queue from racing tasks to the one collector. Once the collector has returned, Put refuses and
// the racer closes what it holds; Return hands the collector whatever arrived but was never taken.
template <class T>
class Mailbox {
  public:
    // False means the collector has gone and v was dropped, so the caller must still hold its own
    // reference to anything that needs closing.
    bool Put(T v) {
        runtime::CancelFunc wake;
        {
            std::lock_guard lock(mu_);
            if (returned_) return false;
            items_.push_back(std::move(v));
            // Taking wake_ out under the lock makes each wake-up fire at most once. It is called
            // after the lock is released, so that a collector resuming at once does not meet a
            // held mutex.
            wake = std::exchange(wake_, nullptr);
        }
        if (wake) wake();
        return true;
    }

    // The next item, or none when until passes first.
    Task<std::optional<T>> Take(std::optional<Clock::time_point> until) {
        for (;;) {
            runtime::ContextPtr waitCtx;
            {
                std::lock_guard lock(mu_);
                // Items are checked before the deadline, so a result that has already arrived is
                // handed out even when until has passed.
                if (!items_.empty()) {
                    T v = std::move(items_.front());
                    items_.pop_front();
                    co_return std::optional<T>(std::move(v));
                }
                if (until && Clock::now() >= *until) co_return std::nullopt;
                runtime::CancelFunc wake;
                // The wake-up is installed under the same lock that found the queue empty. A Put
                // can therefore not slip in between the check and the wait and leave the collector
                // asleep. There is one wake_ slot, so only one task may wait in Take at a time.
                std::tie(waitCtx, wake) = runtime::WithCancel(runtime::Context::Background());
                wake_ = std::move(wake);
            }
            if (until) {
                // Ends at the deadline or when Put cancels waitCtx. The returned error does not
                // tell what to do next; the loop looks at the queue and the clock again.
                Error ignored = co_await runtime::Sleep(waitCtx, *until - Clock::now());
            } else {
                Error ignored = co_await runtime::WaitDone(waitCtx);
            }
            std::lock_guard lock(mu_);
            wake_ = nullptr;
        }
    }

    // Setting the flag and taking the queue under one lock leaves no gap: a result is either in
    // the returned queue or refused by Put, so one side is always left to close it.
    std::deque<T> Return() {
        std::lock_guard lock(mu_);
        returned_ = true;
        return std::move(items_);
    }

  private:
    std::mutex mu_;  // guards items_, returned_, wake_
    std::deque<T> items_;
    bool returned_ = false;
    runtime::CancelFunc wake_;
};

struct dialResult {
    netip::Addr ip;
    net::ConnPtr conn;
    Error err;
    bool isPrimary = false;
};
using Box = std::shared_ptr<Mailbox<dialResult>>;

using dialFunc =
    std::function<Task<Result<net::ConnPtr>>(ContextPtr, std::string, Addrs, std::string, option)>;

// Raises the returned signal and closes every connection that arrived but is not handed out.
void finish(const Box& box, const net::ConnPtr& keep) {
    for (dialResult& r : box->Return()) {
        // A null keep closes whatever is left. The collector calls this once its choice is made,
        // and must close by itself any connection that it took out earlier and does not use.
        if (r.conn && r.conn != keep) (void)r.conn->Close();
    }
}

void hand(const Box& box, dialResult r) {
    // The connection is copied first because r is moved into Put, which drops it on refusal.
    net::ConnPtr conn = r.conn;
    if (!box->Put(std::move(r)) && conn) (void)conn->Close();
}

std::string addressText(const netip::Addr& ip, const std::string& port) {
    std::string host = ip.String();
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

Task<Result<net::ConnPtr>> dialContext(ContextPtr ctx, std::string network, netip::Addr destination,
                                       std::string port, option opt) {
    // The lookup may give back another address and port, so the steps below use ip and portText,
    // not destination.
    auto [ip, portText] = resolver::LookupIP4P(destination, std::move(port));
    std::string address = addressText(ip, portText);
    auto* socketDialer = dynamic_cast<SocketNetDialer*>(opt.netDialer.get());
    // A custom dialer takes over the whole connect: keep-alive, multipath, interface, mark and
    // Fast Open settings are not applied. A SocketNetDialer goes on below, because it merely
    // supplies starting settings.
    if (opt.netDialer && !socketDialer) {
        Result<net::ConnPtr> r = co_await opt.netDialer->DialContext(std::move(ctx), network, address);
        co_return r;
    }
    // Works on a copy, so the hooks and local address added for this dial do not pile up in the
    // shared Settings.
    net::Dialer d = socketDialer ? socketDialer->Settings : net::Dialer{};
    keepalive::SetNetDialer(d);
    d.SetMultipathTCP(opt.mpTcp);
    std::string name = opt.interfaceName;
    // The name is sought in order: the option, the process-wide name, then the finder, which is
    // asked about this particular address. If it stays empty, the socket is not bound.
    if (name.empty()) name = GlobalInterfaceName.Load();
    if (name.empty()) {
        if (InterfaceFinderPtr finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(ip);
    }
    if (!name.empty()) {
        Error err = opt.fallbackBind ? fallbackBindIfaceToDialer(name, d, network, ip)
                                     : bindIfaceToDialer(name, d, network, ip);
        // A failed binding ends the attempt; the dial does not go on over an unbound socket.
        if (err) co_return err;
    }
    // Zero means unset: an option of 0 with a global mark of 100 gives 100, and an option of 7
    // gives 7. An option of 0 therefore cannot turn the global mark off.
    int64_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark.load();
    if (mark != 0) bindMarkToDialer(static_cast<int32_t>(mark), d);
    // This comes last because d is handed over with its binding, mark and other settings already
    // in place.
    if (opt.tfo && !tfoUnavailable()) co_return dialTFO(std::move(d), std::move(network), std::move(address));
    Result<net::ConnPtr> r = co_await d.DialContext(std::move(ctx), std::move(network), std::move(address));
    co_return r;
}

// Tries the addresses one after another in the given order and stops at the first connection. If
// all fail, the joined error holds one entry per address.
Task<Result<net::ConnPtr>> serialDialContext(ContextPtr ctx, std::string network, Addrs ips, std::string port,
                                             option opt) {
    if (ips.empty()) co_return ErrNoIPAddress;
    std::vector<Error> errs;
    for (const netip::Addr& ip : ips) {
        Result<net::ConnPtr> r = co_await dialContext(ctx, network, ip, port, opt);
        if (r) co_return r;
        errs.push_back(r.Err());
    }
    co_return errors::Join(std::move(errs));
}

// The parameters are taken by value since the task may outlive the collector that spawned it.
// Exactly one result is handed in, success or failure, and the collector's count relies on that.
Task<void> addressRacer(Box box, ContextPtr ctx, std::string network, netip::Addr ip, std::string port,
                        option opt) {
    Result<net::ConnPtr> r =
        co_await dialContext(std::move(ctx), std::move(network), ip, std::move(port), std::move(opt));
    hand(box, dialResult{ip, r ? *r : nullptr, r.Err(), true});
}

Task<Result<net::ConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, Addrs ips,
                                               std::string port, option opt) {
    if (ips.empty()) co_return ErrNoIPAddress;
    if (ips.size() == 1) {
        Result<net::ConnPtr> r =
            co_await dialContext(std::move(ctx), std::move(network), ips[0], std::move(port), std::move(opt));
        co_return r;
    }
    auto box = std::make_shared<Mailbox<dialResult>>();
    // The racers share ctx and are not cancelled when one of them wins. A slower one that still
    // connects finds the mailbox returned, and hand closes its connection.
    for (const netip::Addr& ip : ips) runtime::Spawn(addressRacer(box, ctx, network, ip, port, opt));
    std::vector<Error> errs;
    for (size_t i = 0; i < ips.size(); ++i) {
        // Without a deadline Take always gives an item, so r can be used unchecked. The loop waits
        // for as many results as there are racers.
        std::optional<dialResult> r = co_await box->Take(std::nullopt);
        if (r->conn) {
            finish(box, r->conn);
            co_return r->conn;
        }
        errs.push_back(r->err);
    }
    finish(box, nullptr);
    co_return errors::Join(std::move(errs));
}

Task<void> familyRacer(Box box, dialFunc fn, ContextPtr ctx, std::string network, Addrs ips, std::string port,
                       option opt, bool primary) {
    Result<net::ConnPtr> r =
        co_await fn(std::move(ctx), std::move(network), std::move(ips), std::move(port), std::move(opt));
    hand(box, dialResult{{}, r ? *r : nullptr, r.Err(), primary});
}

// Races the two families, each dialed by fn over its own addresses. A primary connection wins at
// once, while another is held as fallback until the next tick or until both families have
// reported. With prefer 4, IPv6 up at 50 ms and IPv4 at 200 ms, IPv4 wins and the IPv6 connection
// is closed. If IPv4 is still pending at 300 ms, IPv6 is returned.
Task<Result<net::ConnPtr>> dualStackDialContext(ContextPtr ctx, dialFunc fn, std::string network, Addrs ips,
                                                std::string port, option opt) {
    Addrs v4, v6;
    for (const netip::Addr& ip : ips) (ip.Is4() ? v4 : v6).push_back(ip);
    if (v4.empty() && v6.empty()) co_return ErrNoIPAddress;
    // With a single family there is nothing to race, so its result comes back directly, without a
    // tick or the "connect failed" prefix.
    if (v4.empty() || v6.empty()) {
        Result<net::ConnPtr> r = co_await fn(std::move(ctx), std::move(network), v4.empty() ? v6 : v4,
                                             std::move(port), std::move(opt));
        co_return r;
    }
    auto box = std::make_shared<Mailbox<dialResult>>();
    // With prefer 0 both flags are true, so the first connection of either family wins. With 4
    // only IPv4 is primary, with 6 only IPv6.
    bool v4Primary = opt.prefer != 6;
    bool v6Primary = opt.prefer != 4;
    runtime::Spawn(familyRacer(box, fn, ctx, network, std::move(v4), port, opt, v4Primary));
    runtime::Spawn(familyRacer(box, fn, ctx, network, std::move(v6), port, opt, v6Primary));

    auto nextTick = Clock::now() + kFallbackDelay;
    net::ConnPtr fallback;
    std::deque<Error> errs;
    for (int done = 0; done < 2;) {
        std::optional<dialResult> r = co_await box->Take(nextTick);
        if (!r) {
            if (fallback) {
                finish(box, fallback);
                co_return fallback;
            }
            // Ticks stay on a fixed 300 ms grid. A fallback that connects at 400 ms is held until
            // 600 ms, unless the primary family reports before then.
            nextTick += kFallbackDelay;
            continue;
        }
        ++done;
        if (r->conn) {
            if (!r->isPrimary) {
                fallback = r->conn;
                // If the primary family has already failed, done is now 2 and the loop ends, so
                // the fallback is returned without waiting for a tick.
                continue;
            }
            // The fallback was already taken out of the mailbox, so finish would not find it and
            // it has to be closed here.
            if (fallback) (void)fallback->Close();
            finish(box, r->conn);
            co_return r->conn;
        }
        Error err = errors::Wrap("connect failed: " + r->err.Message(), r->err);
        if (r->isPrimary) {
            // Errors of a primary family go to the front, so the joined error starts with the
            // preferred one whichever failed first.
            errs.push_front(err);
        } else {
            errs.push_back(err);
        }
    }
    finish(box, fallback);
    if (fallback) co_return fallback;
    co_return errors::Join(std::vector<Error>(errs.begin(), errs.end()));
}

struct parsed {
    Addrs ips;
    std::string port;
};

Task<Result<parsed>> parseAddr(ContextPtr ctx, std::string network, std::string address,
                               resolver::ResolverPtr r) {
    auto hp = netip::SplitHostPort(address);
    if (!hp) co_return hp.Err();
    // The default is fetched for each call, and only when the options name no resolver.
    if (!r) r = resolver::ProxyServerHostResolver();
    Result<Addrs> ips = ErrNoIPAddress;
    if (network == "tcp4" || network == "udp4") {
        ips = co_await resolver::LookupIPv4WithResolver(std::move(ctx), hp->host, std::move(r));
    } else if (network == "tcp6" || network == "udp6") {
        ips = co_await resolver::LookupIPv6WithResolver(std::move(ctx), hp->host, std::move(r));
    } else {
        ips = co_await resolver::LookupIPWithResolver(std::move(ctx), hp->host, std::move(r));
    }
    if (!ips) co_return errors::Wrap("dns resolve failed: " + ips.Err().Message(), ips.Err());
    for (netip::Addr& ip : *ips) ip = ip.Unmap();
    co_return parsed{std::move(*ips), hp->port};
}

}  // namespace

Task<Result<net::ConnPtr>> NetDialerFunc::DialContext(ContextPtr ctx, std::string network,
                                                      std::string address) {
    Result<net::ConnPtr> r = co_await fn_(std::move(ctx), std::move(network), std::move(address));
    co_return r;
}

// Serves callers that use this object directly. dialContext does not come through here; it
// recognizes the type and copies Settings.
Task<Result<net::ConnPtr>> SocketNetDialer::DialContext(ContextPtr ctx, std::string network,
                                                        std::string address) {
    return Settings.DialContext(std::move(ctx), std::move(network), std::move(address));
}

Option WithInterface(std::string name) {
    return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool flag) {
    return [flag](option& o) { o.fallbackBind = flag; };
}
Option WithAddrReuse(bool flag) {
    return [flag](option& o) { o.addrReuse = flag; };
}
Option WithRoutingMark(int64_t mark) {
    return [mark](option& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
    return [r = std::move(r)](option& o) { o.resolver = r; };
}
// Shares one field with WithPreferIPv6, so the later of the two decides.
Option WithPreferIPv4() {
    return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
    return [](option& o) { o.prefer = 6; };
}
Option WithOnlySingleStack(bool isIPv4) {
    return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool flag) {
    return [flag](option& o) { o.tfo = flag; };
}
Option WithMPTCP(bool flag) {
    return [flag](option& o) { o.mpTcp = flag; };
}
Option WithNetDialer(NetDialerPtr netDialer) {
    return [netDialer = std::move(netDialer)](option& o) { o.netDialer = netDialer; };
}
// Replaces the whole record, so options placed before it are lost and those after it adjust it. It
// belongs first in a list.
Option WithOption(option opt) {
    return [opt = std::move(opt)](option& o) { o = opt; };
}
Option WithOptions(std::vector<Option> options) {
    return [options = std::move(options)](option& o) {
        for (const Option& f : options) f(o);
    };
}

option applyOptions(const std::vector<Option>& options) {
    option o;
    for (const Option& f : options) f(o);
    return o;
}

Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
    option opt = applyOptions(options);
    if (opt.network == 4 || opt.network == 6) {
        // The single-stack option overrides a family already in the name: with 4, both "tcp" and
        // "tcp6" become "tcp4". This comes before parseAddr so that only the wanted family is
        // resolved.
        network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") +
                  (opt.network == 4 ? "4" : "6");
    }
    Result<parsed> p = co_await parseAddr(ctx, network, address, opt.resolver);
    if (!p) co_return p.Err();
    // Read once, so a change of the switch during this dial cannot mix strategies.
    bool concurrent = GetTcpConcurrent();
    if (network == "tcp" || network == "udp") {
        if (!concurrent) {
            Result<net::ConnPtr> r =
                co_await dualStackDialContext(ctx, serialDialContext, network, p->ips, p->port, opt);
            co_return r;
        }
        // With a preference the addresses race within their family, and the two families then race
        // with the fallback delay. Without one, the addresses of both families race together as
        // equals.
        if (opt.prefer == 4 || opt.prefer == 6) {
            Result<net::ConnPtr> r =
                co_await dualStackDialContext(ctx, parallelDialContext, network, p->ips, p->port, opt);
            co_return r;
        }
        Result<net::ConnPtr> r = co_await parallelDialContext(ctx, network, p->ips, p->port, opt);
        co_return r;
    }
    if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
        if (concurrent) {
            Result<net::ConnPtr> r = co_await parallelDialContext(ctx, network, p->ips, p->port, opt);
            co_return r;
        }
        Result<net::ConnPtr> r = co_await serialDialContext(ctx, network, p->ips, p->port, opt);
        co_return r;
    }
    co_return ErrInvalidNetStack;
}

Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                              netip::AddrPort remote, std::vector<Option> options) {
    option opt = applyOptions(options);
    net::ListenConfig lc;
    if (opt.addrReuse) addrReuseToListenConfig(lc);
    // Unwrapped so that the finder and the loopback test see a plain IPv4 address.
    netip::Addr remoteIP = remote.Address().Unmap();
    std::string name = opt.interfaceName;
    if (name.empty()) name = GlobalInterfaceName.Load();
    if (name.empty()) {
        if (InterfaceFinderPtr finder = GlobalInterfaceFinder.Load())
            name = finder->FindInterfaceName(remoteIP);
    }
    // A socket bound to another device or address could not reach a loopback remote, so even an
    // interface named in the options is dropped.
    if (remoteIP.IsLoopback()) name.clear();
    if (!name.empty()) {
        Result<std::string> bound = opt.fallbackBind
                                        ? fallbackBindIfaceToListenConfig(name, lc, network, address, remote)
                                        : bindIfaceToListenConfig(name, lc, network, address, remote);
        if (!bound) co_return bound.Err();
        // The device way returns the address unchanged; the fallback way replaces its host with
        // the interface's own address.
        address = *bound;
    }
    int64_t mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark.load();
    if (mark != 0) bindMarkToListenConfig(static_cast<int32_t>(mark), lc);
    co_return lc.ListenPacket(std::move(network), std::move(address));
}

Task<Result<net::ConnPtr>> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
    // The stored record is passed as a single option that overwrites the defaults. The dialer::
    // qualifier is needed because the member of the same name hides the free function.
    return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(ContextPtr ctx, std::string network,
                                                      std::string address, netip::AddrPort rAddrPort) {
    return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(rAddrPort),
                                {WithOption(Opt)});
}

Dialer NewDialer(std::vector<Option> options) { return Dialer(applyOptions(options)); }

net::ControlFunc ICMPControl(netip::Addr destination) {
    // The settings are read when the hook runs, not when it is made, so a hook that is kept sees
    // later changes of interface or mark.
    return [destination](const std::string& network, const std::string& address, net::RawSocket fd) -> Error {
        std::string name = GlobalInterfaceName.Load();
        if (name.empty()) {
            if (InterfaceFinderPtr finder = GlobalInterfaceFinder.Load()) {
                name = finder->FindInterfaceName(destination);
            }
        }
        // A scratch dialer that never dials: it collects the binding and mark hooks, and the
        // resulting chain is then run on fd. With neither set, Control is empty and the socket is
        // left as it is.
        net::Dialer d;
        if (!name.empty()) {
            if (Error err = bindIfaceToDialer(name, d, network, destination)) return err;
        }
        if (int32_t mark = GlobalRoutingMark.load()) bindMarkToDialer(mark, d);
        return d.Control ? d.Control(network, address, fd) : Error();
    };
}

void SetTcpConcurrent(bool concurrent) { tcpConcurrent.store(concurrent); }
bool GetTcpConcurrent() { return tcpConcurrent.load(); }

}  // namespace core::dialer
