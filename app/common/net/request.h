#pragma once

// The app's requests besides the firewall services: the exit-address check over seven services,
// downloads with the app's own User-Agent, website probes and the local address.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/net/http.h"
#include "app/models/common.h"

namespace app::common::net {

// The seven public IP-check services in the order they are asked; the user may name others
// (ZELKVARNEL_IP_CHECK_SERVICES), and tests serve recorded answers. Their answers are read by
// `models::IpInfo::fromService` (service 1 to 7).
struct IpCheckServices {
    std::vector<std::string> addresses = {
        "https://ipwho.is/",      "https://api.myip.com/",   "https://ipapi.co/json", "https://ident.me/json",
        "http://ip-api.com/json", "https://api.ip.sb/geoip", "https://ipinfo.io/json"};
};

// The addresses of a comma-separated list, blanks around them dropped, empty items skipped.
std::vector<std::string> addressList(std::string_view list);
// The services a list names (ZELKVARNEL_IP_CHECK_SERVICES), replacing the table: the n-th takes
// service n's answer keys. The defaults when it names none.
IpCheckServices ipCheckServicesFrom(std::string_view list);

class Request {
  public:
    // `version` is the running app's, for its own User-Agent.
    explicit Request(std::string version, IpCheckServices services = {});

    // The first service that answers wins and the rest are aborted; all failing gives success
    // without data, a cancelled token the error "cancelled". Never fails.
    QCoro::Task<models::Result<models::IpInfo>> checkIp(CancelToken token);
    // One GET with the app's User-Agent and proxy rule; statuses outside 200 to 299 fail. Failures
    // are logged ("getFileResponseForUrl error …") and passed on.
    QCoro::Task<HttpResponse> getFileResponseForUrl(std::string address);
    QCoro::Task<HttpResponse> getTextResponseForUrl(std::string address);

    // The general client: the browser User-Agent, no time-outs of its own.
    HttpClient& dio() { return *dio_; }

  private:
    QCoro::Task<HttpResponse> download(std::string address, std::string what);

    std::string version_;
    IpCheckServices services_;
    std::shared_ptr<HttpClient> dio_, varnelDio_;
};

// How long a site takes to answer a HEAD request over a given route.
class WebsiteProbe {
  public:
    ~WebsiteProbe();
    // Milliseconds to the answer (at least 1, whatever the status), -1 without one within 8 s.
    QCoro::Task<int> measure(std::string address, std::string route);
    // Aborts every measurement in progress (they give -1).
    void close();
    std::size_t inProgress() const { return clients_->size(); }

  private:
    std::shared_ptr<std::set<std::shared_ptr<HttpClient>>> clients_ =
        std::make_shared<std::set<std::shared_ptr<HttpClient>>>();
};

struct NetworkAddress {
    bool ipv4 = false;
    std::string text{};
};
struct NetworkInterface {
    std::string name{};
    std::vector<NetworkAddress> addresses{};
    bool includesIPv4() const;
    // "wlan" or "wi-fi" in the lower-case name, or exactly "en0" or "eth0".
    bool isWifi() const;
};
// The platform's interfaces without loopback (unless asked) and without link-local addresses;
// replaceable.
extern std::function<std::vector<NetworkInterface>(bool includeLoopback)> listNetworkInterfaces;
// Wi-Fi before the rest, interfaces with IPv4 before those without; the first address of the first
// interface that has one, IPv4 first; "" when there is none.
std::string getLocalIpAddress();

}  // namespace app::common::net
