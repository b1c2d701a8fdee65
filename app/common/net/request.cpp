/*
 * Makes the app's general web requests and finds the machine's local address. The exit-address
 * check starts one request per service and waits on a shared result that the first good answer, a
 * cancellation or the last failure completes. Downloads go through a second client that asks for
 * its User-Agent through a callback, while each website probe gets a client of its own that can be
 * closed alone. The coroutines hold their clients through shared pointers, so a client lasts until
 * its request has ended.
 */
#include "app/common/net/request.h"

#include <QNetworkInterface>

#include <algorithm>
#include <cctype>
#include <climits>

#include "app/common/coro.h"
#include "app/common/json.h"
#include "app/common/log.h"

namespace app::common::net {

using models::IpInfo;
using models::Result;

namespace {

// Shared by the rows of one check. `failures` counts rows without a usable answer; the row that
// brings it to `rows` ends the check.
struct IpCheck {
    Deferred<Result<IpInfo>> out;
    int failures = 0;
    int rows = 0;
};

// Started without being awaited, so it owns or shares what it uses: checkIp returns at the first
// decision while other rows may still be finishing.
QCoro::Task<void> CheckRow(std::shared_ptr<HttpClient> client, std::shared_ptr<IpCheck> check, int service,
                           std::string address, CancelToken token) {
    std::string failure;
    bool cancelled = false;
    try {
        HttpRequest request{.address = std::move(address), .timeout = std::chrono::seconds(10),
                            .maxBody = kServiceBodyCap, .cancel = token};
        const HttpResponse answer = co_await client->send(std::move(request));
        if (answer.status < 200 || answer.status > 299) throw std::runtime_error("HTTP " + std::to_string(answer.status));
        if (answer.status == 200 && !answer.body.empty()) {
            // If parsing throws, the handlers below count this row as failed and another service
            // can still win.
            check->out.complete(Result<IpInfo>::success(IpInfo::fromService(service, ParseJson(answer.body))));
            co_return;
        }
        commonPrint.log("checkIp data empty");
        if (++check->failures == check->rows) check->out.complete(Result<IpInfo>::success());
        co_return;
    } catch (const HttpError& e) {
        cancelled = e.kind() == HttpError::Kind::cancelled;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = compactError(e);
    }
    ++check->failures;
    // Ends the check at once instead of waiting for the other rows. Rows that checkIp aborts after
    // a winner also come here, and log nothing.
    if (cancelled) {
        check->out.complete(Result<IpInfo>::error("cancelled"));
        co_return;
    }
    commonPrint.log("checkIp error " + failure, enums::LogLevel::warning);
    if (check->failures == check->rows) check->out.complete(Result<IpInfo>::success());
}

}  // namespace

std::vector<std::string> addressList(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // Without a comma `item` is the whole rest and `list` becomes empty, which ends the loop.
        // " a, ,b" gives "a" and "b".
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
    }
    return out;
}

IpCheckServices ipCheckServicesFrom(std::string_view list) {
    auto addresses = addressList(list);
    // An empty table would start no rows, and checkIp would wait for a result nobody completes.
    if (addresses.empty()) return {};
    // Past the seventh there is no parser.
    if (addresses.size() > IpCheckServices{}.addresses.size()) addresses.resize(IpCheckServices{}.addresses.size());
    return IpCheckServices{.addresses = std::move(addresses)};
}

Request::Request(std::string version, IpCheckServices services)
    : version_(std::move(version)), services_(std::move(services)) {
    dio_ = DorvaneHttpOverrides::createHttpClient({.userAgent = [] { return std::string(kBrowserUserAgent); }});
    // The callback reads `version_` through `this`, so the Request must stay alive and in place
    // while this client can still ask for it.
    varnelDio_ = DorvaneHttpOverrides::createHttpClient({.userAgent = [this] {
        const RoutingReader* reader = DorvaneHttpOverrides::reader();
        std::string ua = reader != nullptr && *reader ? (*reader)().userAgent : "";
        return ua.empty() ? packageUserAgent(version_) : ua;
    }});
}

QCoro::Task<Result<IpInfo>> Request::checkIp(CancelToken token) {
    auto check = std::make_shared<IpCheck>();
    check->rows = static_cast<int>(services_.addresses.size());
    auto decided = check->out;
    for (int i = 0; i < check->rows; ++i)
        Start(CheckRow(dio_, check, i + 1, services_.addresses[static_cast<std::size_t>(i)], token));
    const Result<IpInfo> result = co_await decided;
    // Aborts the losing rows. They hold copies of the same token, so the caller's is cancelled as
    // well: pass a fresh one for each check.
    token.cancel();
    co_return result;
}

QCoro::Task<HttpResponse> Request::download(std::string address, std::string what) {
    auto client = varnelDio_;
    std::exception_ptr failure;
    std::optional<HttpResponse> answer;
    try {
        // Named, not a braced temporary in the co_await: GCC destroys such a temporary twice.
        HttpRequest request{.address = address};
        answer = co_await client->send(std::move(request));
        // Thrown inside the try so that a bad status is logged and passed on like a connection
        // failure.
        if (answer->status < 200 || answer->status > 299)
            throw HttpError(HttpError::Kind::network, "HTTP " + std::to_string(answer->status) + " from " +
                                                          redactAddress(address));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        commonPrint.log(what + " error " + compactError(failure), enums::LogLevel::warning);
        std::rethrow_exception(failure);
    }
    co_return std::move(*answer);
}

QCoro::Task<HttpResponse> Request::getFileResponseForUrl(std::string address) {
    return download(std::move(address), "getFileResponseForUrl");
}

QCoro::Task<HttpResponse> Request::getTextResponseForUrl(std::string address) {
    return download(std::move(address), "getTextResponseForUrl");
}

// ---- Website probe ----

WebsiteProbe::~WebsiteProbe() { close(); }

QCoro::Task<int> WebsiteProbe::measure(std::string address, std::string route) {
    // A share of the set, so the erase below still works when the probe is destroyed during the
    // wait.
    auto clients = clients_;
    std::shared_ptr<HttpClient> client =
        DorvaneHttpOverrides::createHttpClient({.findProxy = [route](const std::string&) { return route; }});
    clients->insert(client);
    Stopwatch watch(systemClock());
    int result = -1;
    try {
        HttpRequest head{.method = "HEAD", .address = address, .connectTimeout = std::chrono::seconds(8),
                         .timeout = std::chrono::seconds(8), .maxBody = kServiceBodyCap, .closeConnection = true};
        co_await client->send(std::move(head));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(watch.elapsed()).count();
        // An answer after 0.4 ms truncates to 0 and is raised to 1; the upper bound keeps the
        // value inside int.
        result = static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT_MAX));
    } catch (const HttpError&) {
    }
    clients->erase(client);
    client->close();
    co_return result;
}

void WebsiteProbe::close() {
    // Emptied before any client is closed: closing may resume a measurement, whose erase would
    // otherwise change the set during the loop.
    auto clients = std::move(*clients_);
    clients_->clear();
    for (const auto& c : clients) c->close();
}

// ---- Local address ----

bool NetworkInterface::includesIPv4() const {
    return std::any_of(addresses.begin(), addresses.end(), [](const NetworkAddress& a) { return a.ipv4; });
}

bool NetworkInterface::isWifi() const {
    const std::string lower = QString::fromStdString(name).toLower().toStdString();
    return lower.find("wlan") != std::string::npos || lower.find("wi-fi") != std::string::npos || lower == "en0" ||
           lower == "eth0";
}

std::function<std::vector<NetworkInterface>(bool)> listNetworkInterfaces = [](bool includeLoopback) {
    std::vector<NetworkInterface> out;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (!includeLoopback && i.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
        NetworkInterface n{.name = i.name().toStdString()};
        for (const QNetworkAddressEntry& e : i.addressEntries()) {
            const QHostAddress ip = e.ip();
            if (ip.isLinkLocal() || (!includeLoopback && ip.isLoopback())) continue;
            n.addresses.push_back({ip.protocol() == QAbstractSocket::IPv4Protocol, ip.toString().toStdString()});
        }
        // Added even when filtering left no address; getLocalIpAddress skips such entries.
        out.push_back(std::move(n));
    }
    return out;
};

std::string getLocalIpAddress() {
    auto interfaces = listNetworkInterfaces(false);
    std::stable_sort(interfaces.begin(), interfaces.end(), [](const NetworkInterface& a, const NetworkInterface& b) {
        // Wi-Fi outranks IPv4: wlan0 with just an IPv6 address comes before eth1 with an IPv4 one,
        // and its IPv6 address is returned. Ties keep the listed order.
        if (a.isWifi() != b.isWifi()) return a.isWifi();
        return a.includesIPv4() && !b.includesIPv4();
    });
    for (auto& i : interfaces) {
        if (i.addresses.empty()) continue;
        std::stable_sort(i.addresses.begin(), i.addresses.end(),
                         [](const NetworkAddress& a, const NetworkAddress& b) { return a.ipv4 && !b.ipv4; });
        return i.addresses.front().text;
    }
    return "";
}

}  // namespace app::common::net
