#pragma once

// The nameserver clients of this package: plain UDP/TCP, DHCP-learned, system, rcode and tailscale.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"

namespace core::dns {

// Classic DNS over UDP (retried over TCP when the answer is truncated) or TCP.
class client final : public dnsClient {
  public:
    client(std::string host, std::string port, std::shared_ptr<DNSDialer> dialer, std::string schema)
        : port(std::move(port)),
          host(std::move(host)),
          dialer(std::move(dialer)),
          schema(std::move(schema)) {}
    std::string Address() const override;
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override {}

  private:
    std::string port;
    std::string host;
    std::shared_ptr<DNSDialer> dialer;
    std::string schema;
};

dnsClientPtr newClient(const std::string& addr, resolver::ResolverPtr r, const std::string& network,
                       const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr adapter,
                       const std::string& proxyName);

// Answers locally with a fixed rcode.
class rcodeClient final : public dnsClient {
  public:
    rcodeClient(int rcode, std::string addr) : rcode(rcode), addr(std::move(addr)) {}
    std::string Address() const override { return addr; }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override {}

  private:
    int rcode;
    std::string addr;
};
// "success", "format_error", "server_failure", "name_error", "not_implemented", "refused"; any
// other name is the error "unsupported RCode type: %s".
Result<dnsClientPtr> newRCodeClient(const std::string& name);
bool isRCodeClient(const dnsClient& c);

// The operating system's DNS servers, read at most every 300 s.
class systemClient final : public dnsClient {
  public:
    std::string Address() const override;
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override {}

    // Clients used when the system offers none (the system resolver's only).
    std::vector<dnsClientPtr> defaultNS;

  private:
    struct systemDnsClient {
        uint32_t disableTimes = 0;
        dnsClientPtr dnsClient;
    };
    std::pair<std::vector<dnsClientPtr>, Error> getDnsClients();

    mutable std::mutex mu;  // guards dnsClients and lastFlush
    std::map<std::string, systemDnsClient> dnsClients;
    std::chrono::steady_clock::time_point lastFlush{};
};
std::shared_ptr<systemClient> newSystemClient();

// The resolver of the facade's system slot: one system client, with two public resolvers to fall
// back on when the system lists no server.
resolver::ResolverPtr newSystemResolver();

// The system's DNS server address texts (resolv.conf here).
Result<std::vector<std::string>> dnsReadConfig();
namespace detail {
// For tests: another resolv.conf and another port for the servers it lists.
void SetResolvConf(std::string path, std::string port = "53");
}  // namespace detail

// Forwards to the DNS client a Tailscale outbound registered under its proxy name.
class tailscaleDNSClient final : public dnsClient {
  public:
    explicit tailscaleDNSClient(std::string name) : name(std::move(name)) {}
    std::string Address() const override { return "tailscale://" + name; }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override {}

  private:
    std::string name;
};
dnsClientPtr newTailscaleClient(const std::string& name);
// Registers client under name; the function undoes this registration only (not a later one).
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, dnsClientPtr client);

// The DNS servers of an interface's DHCP server, learned on demand and kept for an hour (or until
// the interface's IPv4 address changes).
dnsClientPtr newDHCPClient(const std::string& ifaceName);

}  // namespace core::dns
