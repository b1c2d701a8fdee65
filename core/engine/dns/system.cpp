/*
 * Answers DNS queries in three ways: with a fixed response code, through the nameservers listed in
 * a resolv.conf, or through a client registered under a name. The system client refreshes its list
 * of nameservers as part of a query, keeps one client per server between refreshes and falls back
 * to defaultNS when none is in use. The file's path and port and the registry of names are
 * process-wide, each behind its own mutex.
 */
#include <fstream>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

constexpr auto kSystemDnsFlushTime = std::chrono::seconds(300);
// A server missing from the file is disabled at once but erased late: 13 reads without it bring
// its count to 13, and the 14th finds 13 > 12 and removes it.
constexpr uint32_t kSystemDnsRemoveTimes = 12;

struct ResolvConf {
    std::mutex mu;  // guards both
    std::string path = "/etc/resolv.conf";
    std::string port = "53";
};
ResolvConf& resolvConf() {
    static ResolvConf* c = new ResolvConf();
    return *c;
}

struct TailscaleRegistry {
    std::shared_mutex mu;  // guards entries
    struct entry {
        // Tells one registration of a name from a later one; the counter hands out values from 1.
        uint64_t id = 0;
        dnsClientPtr client;
    };
    std::unordered_map<std::string, entry> entries;
    std::atomic<uint64_t> counter{0};
};
TailscaleRegistry& tailscaleRegistry() {
    static TailscaleRegistry* r = new TailscaleRegistry();
    return *r;
}

NameServer plainServer(std::string net, std::string addr) {
    NameServer ns;
    ns.Net = std::move(net);
    ns.Addr = std::move(addr);
    return ns;
}

}  // namespace

// Needs no I/O: the reply is a copy of the query, so its Id and question match what the caller
// sent.
Task<Result<Msg>> rcodeClient::ExchangeContext(ContextPtr, const Msg& m) {
    Msg reply = m;
    reply.Response = true;
    reply.Rcode = rcode;
    co_return reply;
}

Result<dnsClientPtr> newRCodeClient(const std::string& name) {
    static const std::pair<const char*, int> kCodes[] = {{"success", 0},         {"format_error", 1},
                                                         {"server_failure", 2},  {"name_error", 3},
                                                         {"not_implemented", 4}, {"refused", 5}};
    for (const auto& [text, code] : kCodes) {
        if (name == text) return dnsClientPtr(std::make_shared<rcodeClient>(code, "rcode://" + name));
    }
    return errors::New("unsupported RCode type: " + name);
}

bool isRCodeClient(const dnsClient& c) { return dynamic_cast<const rcodeClient*>(&c) != nullptr; }

Result<std::vector<std::string>> dnsReadConfig() {
    std::string path;
    {
        std::lock_guard lock(resolvConf().mu);
        path = resolvConf().path;
    }
    std::ifstream in(path);
    if (!in) return errors::New("open " + path + ": no such file or directory");
    std::vector<std::string> servers;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, value;
        if (!(fields >> key >> value) || key != "nameserver") continue;
        auto ip = netip::ParseAddr(value);
        if (!ip) continue;
        // Duplicates are compared by the parsed address written back as text; the first occurrence
        // keeps its place.
        std::string text = ip->String();
        if (std::find(servers.begin(), servers.end(), text) == servers.end()) servers.push_back(text);
    }
    return servers;
}

namespace detail {
void SetResolvConf(std::string path, std::string port) {
    std::lock_guard lock(resolvConf().mu);
    resolvConf().path = std::move(path);
    resolvConf().port = std::move(port);
}
}  // namespace detail

// Holds mu throughout, also while reading the file, so concurrent queries wait for one refresh.
// resolvConf().mu is taken inside mu; keep that order.
std::pair<std::vector<dnsClientPtr>, Error> systemClient::getDnsClients() {
    std::lock_guard lock(mu);
    Error readErr;
    auto now = std::chrono::steady_clock::now();
    // The zero time needs its own test: steady_clock may count from boot, and within 300 s of it
    // the age alone would skip the first read.
    if (lastFlush == std::chrono::steady_clock::time_point{} || now - lastFlush > kSystemDnsFlushTime) {
        Result<std::vector<std::string>> servers = dnsReadConfig();
        if (!servers) {
            // The known clients and lastFlush stay as they are, so the next call tries again. The
            // error is returned only if no client is in use.
            readErr = servers.Err();
        } else {
            log::Debugln("[DNS] system dns update to %s", *servers);
            std::string port;
            {
                std::lock_guard portLock(resolvConf().mu);
                port = resolvConf().port;
            }
            for (const std::string& text : *servers) {
                if (resolver::IsSystemDnsBlacklisted({text}) || dnsClients.count(text)) continue;
                std::string addr =
                    text.find(':') == std::string::npos ? text + ":" + port : "[" + text + "]:" + port;
                dnsClients[text] = {0, transform({plainServer("udp", addr)}, nullptr)[0]};
            }
            bool anyPresent = false;
            for (auto it = dnsClients.begin(); it != dnsClients.end();) {
                if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
                    it->second.disableTimes = 0;
                    anyPresent = true;
                } else if (it->second.disableTimes > kSystemDnsRemoveTimes) {
                    it = dnsClients.erase(it);
                    continue;
                } else {
                    it->second.disableTimes++;
                }
                ++it;
            }
            // If no listed server has a client, the time stays unchanged and the next call reads
            // the file again instead of waiting 300 s. Those reads count towards removal too.
            if (anyPresent) lastFlush = now;
        }
    }
    std::vector<dnsClientPtr> out;
    for (const auto& [text, entry] : dnsClients) {
        if (entry.disableTimes == 0) out.push_back(entry.dnsClient);
    }
    if (out.empty()) return {{}, readErr};
    return {std::move(out), Error()};
}

Task<Result<Msg>> systemClient::ExchangeContext(ContextPtr ctx, const Msg& m) {
    auto [clients, err] = getDnsClients();
    // The defaults must clear the error as well, or the check below would return it although there
    // are servers to ask.
    if (clients.empty() && !defaultNS.empty()) {
        clients = defaultNS;
        err = Error();
    }
    if (err) co_return err;
    BatchResult r = co_await batchExchange(std::move(ctx), std::move(clients), m);
    co_return std::move(r.msg);
}

// Shows the state of the last refresh without starting one, such as system(a,b), or
// system[defaultNS](a,b) on the defaults. The clients are copied so that their Address runs
// outside the lock.
std::string systemClient::Address() const {
    std::vector<dnsClientPtr> inUse;
    {
        std::lock_guard lock(mu);
        for (const auto& [text, entry] : dnsClients) {
            if (entry.disableTimes == 0) inUse.push_back(entry.dnsClient);
        }
    }
    std::string tag;
    if (inUse.empty() && !defaultNS.empty()) {
        inUse = defaultNS;
        tag = "[defaultNS]";
    }
    std::string list;
    for (size_t i = 0; i < inUse.size(); i++) list += (i ? "," : "") + inUse[i]->Address();
    return gofmt::Sprintf("system%s(%s)", tag, list);
}

std::shared_ptr<systemClient> newSystemClient() { return std::make_shared<systemClient>(); }

// Takes the main resolver of an empty configuration and puts the system client in place of its
// clients. defaultNS is filled before the client is shared, since it is later read without a lock.
resolver::ResolverPtr newSystemResolver() {
    auto [main, proxy, direct] = NewResolver(Config{});
    auto sc = newSystemClient();
    sc->defaultNS = transform({plainServer("", "1.1.1.1:53"), plainServer("", "9.9.9.9:53")}, nullptr);
    main->main = {sc};
    return std::make_shared<Resolvers>(main, nullptr, nullptr);
}

// Copies the client out under the lock, so none is held across co_await and the copy keeps the
// client alive if it is unregistered meanwhile.
Task<Result<Msg>> tailscaleDNSClient::ExchangeContext(ContextPtr ctx, const Msg& m) {
    dnsClientPtr c;
    {
        TailscaleRegistry& reg = tailscaleRegistry();
        std::shared_lock lock(reg.mu);
        if (auto it = reg.entries.find(name); it != reg.entries.end()) c = it->second.client;
    }
    if (!c) co_return gofmt::Errorf("proxy %q does not provide Tailscale DNS", name);
    co_return co_await c->ExchangeContext(std::move(ctx), m);
}

dnsClientPtr newTailscaleClient(const std::string& name) {
    return std::make_shared<tailscaleDNSClient>(name);
}

// Registering a name again replaces its client. The returned function removes only its own
// registration: after ids 1 and 2 for one name, the first function finds 2 and leaves the entry
// alone.
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, dnsClientPtr client) {
    TailscaleRegistry& reg = tailscaleRegistry();
    uint64_t id = reg.counter.fetch_add(1) + 1;
    {
        std::unique_lock lock(reg.mu);
        reg.entries[name] = {id, std::move(client)};
    }
    return [name, id] {
        TailscaleRegistry& r = tailscaleRegistry();
        std::unique_lock lock(r.mu);
        if (auto it = r.entries.find(name); it != r.entries.end() && it->second.id == id) r.entries.erase(it);
    };
}

}  // namespace core::dns
