#pragma once

// What kind of network an address belongs to, asked of six public IP-quality services in
// staggered waves (1 s apart, or sooner when everything in flight failed or only guessed); the
// first definitive answer wins and cancels the rest, a guess serves only as the fallback.

#include <QCoro/QCoroTask>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/clock.h"
#include "app/common/json.h"
#include "app/common/net/http.h"
#include "app/models/ip_quality.h"

namespace app::common::net {

// The six public services' origins, in source order; the user may name others
// (ZELKVARNEL_IP_QUALITY_SOURCES), and tests serve recorded answers.
struct IpQualityServices {
    std::vector<std::string> origins = {"https://ident.me",       "http://ip-api.com",
                                        "https://api.ipquery.io", "https://iplocate.io",
                                        "https://proxycheck.io",  "https://api.ipapi.is"};
    // The request address of one source for `ip`.
    std::string addressOf(enums::IpQualitySource source, const std::string& ip) const;
};

// The sources' origins a comma-separated list names (ZELKVARNEL_IP_QUALITY_SOURCES), in the table's
// order; the defaults unless it names all six.
IpQualityServices ipQualityServicesFrom(std::string_view list);

class IpQualityLookupException : public std::runtime_error {
  public:
    using Failures = std::vector<std::pair<enums::IpQualitySource, enums::IpQualitySourceStatus>>;
    explicit IpQualityLookupException(Failures failures);
    const Failures& failures() const { return failures_; }
    // "<label> <status>" pairs joined by ", ".
    std::string describe() const;

  private:
    Failures failures_;
};

// One source's reading of an answer object: (inferred, quality), or the status why it gave none.
struct IpQualityAnswer {
    bool inferred = false;
    std::optional<models::IpQuality> quality{};
    enums::IpQualitySourceStatus status = enums::IpQualitySourceStatus::failed;
};
IpQualityAnswer parseIpQuality(enums::IpQualitySource source, const std::string& ip, const Json& answer);

struct IpQualityLookupOptions {
    IpQualityServices services{};
    Duration queryTimeout = std::chrono::seconds(8);
    Duration waveStep = std::chrono::seconds(1);
    Clock* clock = nullptr;  // the waves' clock; the system clock when not given
};

// Fails with IpQualityLookupException listing every failed source in index order.
QCoro::Task<models::IpQuality> lookupIpQuality(HttpClient& client, std::string ip, CancelToken token,
                                               IpQualityLookupOptions options = {});

}  // namespace app::common::net
