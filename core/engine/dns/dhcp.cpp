/*
 * Implements a nameserver client that learns its real servers by DHCP on one interface and
 * forwards queries to them. ExchangeContext gets the learned clients from resolve and hands them
 * to batchExchange. resolve asks invalidate whether a refresh is due, starts refreshTask if so,
 * and waits on the shared signal only while neither clients nor an error are held. The task
 * publishes its outcome under the lock and then fires the signal, so concurrent queries share one
 * DHCP exchange.
 */
#include <mutex>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/start.h"
#include "core/engine/component/dhcp/dhcp.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/dns/clients.h"

namespace core::dns {

namespace {

// Two deadlines apply: the interface address is looked at again after 20 s, and the servers are
// asked for anew after an hour or as soon as that address differs.
constexpr auto kIfaceTTL = std::chrono::seconds(20);
constexpr auto kDNSTTL = std::chrono::hours(1);
constexpr auto kDHCPTimeout = std::chrono::seconds(60);

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
  public:
    explicit dhcpClient(std::string name) : ifaceName(std::move(name)) {}

    // Copies the list under the lock and formats it outside; the result is empty until a refresh
    // has yielded clients.
    std::string Address() const override {
        std::vector<dnsClientPtr> cs;
        {
            std::lock_guard l(lock);
            cs = clients;
        }
        std::string out;
        for (size_t i = 0; i < cs.size(); i++) out += (i ? "," : "") + cs[i]->Address();
        return out;
    }

    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
        Result<std::vector<dnsClientPtr>> cs = co_await resolve(ctx);
        if (!cs) co_return cs.Err();
        BatchResult r = co_await batchExchange(std::move(ctx), std::move(*cs), m);
        co_return std::move(r.msg);
    }

    void ResetConnection() override {
        std::vector<dnsClientPtr> cs;
        {
            std::lock_guard l(lock);
            cs = clients;
        }
        for (const auto& c : cs) c->ResetConnection();
    }

  private:
    using Clock = std::chrono::steady_clock;

    Task<Result<std::vector<dnsClientPtr>>> resolve(ContextPtr ctx) {
        {
            std::lock_guard l(lock);
            auto [refresh, err] = invalidate();
            if (err) {
                this->err = err;
            } else if (refresh) {
                // The signal is set before the lock is released, so a caller arriving now finds it
                // and waits. The task holds a shared pointer, which keeps this client alive until
                // it ends.
                done = std::make_shared<runtime::Signal>();
                runtime::Start(refreshTask(shared_from_this()));
            }
        }
        for (;;) {
            std::shared_ptr<runtime::Signal> wait;
            {
                std::lock_guard l(lock);
                // While earlier clients are held they are returned at once, even with a refresh
                // running; only callers with nothing to use go on to wait.
                if (!clients.empty() || err) {
                    if (err) co_return err;
                    co_return clients;
                }
                wait = done;
            }
            // No clients, no error and no running refresh, for instance after a refresh that
            // yielded an empty list: waiting would never end.
            if (!wait) co_return ErrAllFailed;
            if (Error e = co_await wait->Wait(ctx)) co_return e;
        }
    }

    // Called with lock held: whether a refresh is due.
    std::pair<bool, Error> invalidate() {
        Clock::time_point now = Clock::now();
        if (now < ifaceInvalidate) return {false, Error()};
        // Moved before the lookup, so a failing interface is also looked up only once in 20 s.
        ifaceInvalidate = now + kIfaceTTL;
        Result<iface::InterfacePtr> ifc = iface::ResolveInterface(ifaceName);
        if (!ifc) return {false, ifc.Err()};
        Result<netip::Prefix> addr = (*ifc)->PickIPv4Addr(netip::Addr());
        if (!addr) return {false, addr.Err()};
        if (now < dnsInvalidate && *addr == ifaceAddr) return {false, Error()};
        dnsInvalidate = now + kDNSTTL;
        ifaceAddr = *addr;
        // While a refresh is running no second one is started.
        return {!done, Error()};
    }

    static Task<void> refreshTask(std::shared_ptr<dhcpClient> self) {
        // Uses the background context, so a query that is cancelled does not end the exchange
        // others wait for.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kDHCPTimeout);
        Result<std::vector<netip::Addr>> dns = co_await dhcp::ResolveDNSFromDHCP(ctx, self->ifaceName);
        cancel();
        std::vector<dnsClientPtr> fresh;
        if (dns) {
            std::vector<NameServer> servers;
            for (const auto& ip : *dns) {
                NameServer ns;
                ns.Addr = netip::JoinHostPort(ip.String(), "53");
                ns.ProxyName = self->ifaceName;
                servers.push_back(std::move(ns));
            }
            fresh = transform(servers, nullptr);
        }
        std::shared_ptr<runtime::Signal> finished;
        {
            std::lock_guard l(self->lock);
            // Taken out in the same locked step that stores the result, so a caller sees either
            // the running refresh or its outcome. Firing waits until the lock is free, as woken
            // callers take it at once.
            finished = std::exchange(self->done, nullptr);
            self->clients = std::move(fresh);
            self->err = dns ? Error() : dns.Err();
        }
        if (finished) finished->Fire();
    }

    std::string ifaceName;
    mutable std::mutex lock;  // guards everything below
    Clock::time_point ifaceInvalidate{};
    Clock::time_point dnsInvalidate{};
    netip::Prefix ifaceAddr;
    std::shared_ptr<runtime::Signal> done;  // set while a refresh runs
    std::vector<dnsClientPtr> clients;
    Error err;
};

}  // namespace

dnsClientPtr newDHCPClient(const std::string& ifaceName) { return std::make_shared<dhcpClient>(ifaceName); }

}  // namespace core::dns
