#pragma once

// DNS over TLS: queries over TLS streams, with a small pool of idle connections that later queries
// take up again (one query at a time on a connection, the one returned last first).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/deque/deque.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"

namespace core::dns {

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
  public:
    // The most idle connections kept.
    static constexpr int64_t kMaxIdle = 8;

    dnsOverTLS(std::string host, std::string port, std::shared_ptr<DNSDialer> dialer, bool skipCertVerify,
               std::string nameCertVerify, bool disableReuse)
        : port(std::move(port)),
          host(std::move(host)),
          dialer(std::move(dialer)),
          skipCertVerify(skipCertVerify),
          nameCertVerify(std::move(nameCertVerify)),
          disableReuse(disableReuse) {}
    ~dnsOverTLS() override;

    std::string Address() const override;
    // The exchange runs on a task of its own and keeps (or closes) its connection when it ends,
    // also after ctx has ended the caller's wait.
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override;
    Error Close();

    // The idle connections, for tests.
    int64_t IdleConnections();

  private:
    struct delivery;
    static Task<void> run(std::shared_ptr<dnsOverTLS> self, ContextPtr ctx, std::vector<uint8_t> query,
                          uint16_t id, size_t udpSize, std::shared_ptr<delivery> d);
    Task<Result<Msg>> exchange(ContextPtr ctx, std::vector<uint8_t> query, uint16_t id, size_t udpSize);
    Task<Result<net::ConnPtr>> dial(ContextPtr ctx);
    void putBack(net::ConnPtr conn);

    std::string port;
    std::string host;
    std::shared_ptr<DNSDialer> dialer;
    bool skipCertVerify;
    std::string nameCertVerify;
    bool disableReuse;
    std::mutex access;                       // guards connections
    deque::Deque<net::ConnPtr> connections;  // oldest at the front
};

// "skip-cert-verify" and "disable-reuse" count only as exactly "true"; "name-cert-verify" names the
// certificate's name to check instead of the server's.
std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& addr, resolver::ResolverPtr r,
                                         const std::map<std::string, std::string>& params,
                                         constant::ProxyAdapterPtr adapter, const std::string& proxyName);

}  // namespace core::dns
