// Feeds arbitrary bytes to every reader of outside answers: the firewall services' answers, the
// IP-check and IP-quality answers, the release notes and versions and Content-Disposition. None
// may crash.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/log.h"
#include "app/common/net/firewall_client.h"
#include "app/common/net/http.h"
#include "app/common/net/ip_quality.h"
#include "app/common/net/release.h"
#include "app/models/common.h"

// The readers called before the try block must not throw on any input, because an exception
// leaving this function ends the process and counts as a crash. Those inside it may refuse a
// document by throwing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Runs once per process, so that log lines do not flood standard error on every input.
    static const bool quiet = [] {
        app::common::commonPrint.setOutput([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    using namespace app::common::net;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // One input serves as both versions to compare: 5 bytes split into 2 and 3.
    const std::string_view half(text.data(), text.size() / 2);

    const app::common::ZelkToken zelk("zelkf_fuzzfuzzfuzzfuzz"), mosk("token_fuzzfuzzfuzzfuzz");
    for (int status : {200, 404, 503}) {
        for (const auto* token : {&zelk, &mosk}) {
            (void)(token == &zelk ? parseZelkAnswer(*token, status, text) : parseMoskAnswer(*token, status, text));
        }
    }
    (void)compareVersions(half, std::string_view(text).substr(half.size()));
    (void)parseReleaseChangelog(text);
    (void)parseReleaseBody(text);
    (void)getFileNameForDisposition(text);
    (void)parseRoute(text);
    // Most arbitrary inputs are not JSON, so ParseJson's exception is an ordinary outcome here.
    try {
        const app::common::Json j = app::common::ParseJson(text);
        for (int s = 0; s < 6; ++s)
            (void)parseIpQuality(static_cast<app::enums::IpQualitySource::Value>(s), "192.0.2.1", j);
        for (int s = 1; s <= 7; ++s) {
            // Caught per service, so one that refuses the document does not keep the later ones
            // from seeing it.
            try {
                (void)app::models::IpInfo::fromService(s, j);
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
