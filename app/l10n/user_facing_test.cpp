// The sentences a user sees for failed operations: a table of error kinds, and the real core's
// provider-update errors against a local nginx.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/common/dav.h"
#include "app/enum/errors.h"
#include "app/l10n/user_facing.h"
#include "app_localizations.h"
#include "l10n_test_support.h"
#include "tests/support/core_client.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace app::l10n {
namespace {

using enums::SmartAppControlState;
using json = nlohmann::json;

std::exception_ptr capture(auto&& error) {
    return std::make_exception_ptr(std::forward<decltype(error)>(error));
}

class UserFacingTest : public L10nTest {
  protected:
    void SetUp() override {
        L10nTest::SetUp();
        AppLocalizations::load(Locale("en"));
        saved_ = enums::smartAppControlStateReader;
    }
    void TearDown() override {
        enums::smartAppControlStateReader = saved_;
        L10nTest::TearDown();
    }
    std::function<SmartAppControlState()> saved_;
    AppLocalizations l10n_;
};

TEST_F(UserFacingTest, SentencesByErrorKind) {
    const std::string network = "Network error, please check your connection and try again";
    const std::string unknownNetwork = "Unknown network error";
    const std::string antivirus226 = l10n_.coreBlockedByAntivirusTip(226);
    const std::string policy1260 = l10n_.coreBlockedByPolicyTip(1260);
    const std::string smart577 = l10n_.coreBlockedBySmartAppControlTip(577);
    const std::string signature577 = l10n_.coreSignatureInvalidTip(577);
    ASSERT_NE(antivirus226.find("(error 226)"), std::string::npos);
    ASSERT_NE(policy1260.find("(error 1260)"), std::string::npos);
    auto state = [](SmartAppControlState s) { return [s] { return s; }; };
    auto unreadable = []() -> SmartAppControlState { throw std::runtime_error("registry"); };
    const struct {
        const char* name;
        std::exception_ptr error;
        std::function<SmartAppControlState()> reader;
        std::string sentence;
    } cases[] = {
        {"core request_error",
         capture(enums::CoreMethodException("request_error", "dial failed")),
         {},
         unknownNetwork},
        {"core bad response",
         capture(enums::CoreMethodException("request_bad_response", "404 Not Found")),
         {},
         network},
        {"core other code",
         capture(enums::CoreMethodException("core_error", "the core's own words")),
         {},
         "the core's own words"},
        {"http bad response",
         capture(common::DAVException("GET", "/x", 500, "Internal Server Error")),
         {},
         network},
        {"http receive timeout", capture(common::HttpClientError("receive timeout")), {}, unknownNetwork},
        {"helper details 226",
         capture(enums::HelperException("processLaunchFailed", "start failed", json{{"osError", 226}})),
         {},
         antivirus226},
        {"helper message 1260",
         capture(enums::HelperException("processLaunchFailed", "CreateProcess: os error 1260 (blocked)")),
         {},
         policy1260},
        {"start 577, on", capture(enums::ProcessStartError("start", 577)), state(SmartAppControlState::on),
         smart577},
        {"start 577, evaluation", capture(enums::ProcessStartError("start", 577)),
         state(SmartAppControlState::evaluation), signature577},
        {"start 577, off", capture(enums::ProcessStartError("start", 577)), state(SmartAppControlState::off),
         signature577},
        {"start 577, unreadable", capture(enums::ProcessStartError("start", 577)), unreadable, signature577},
        {"start 577, default reader", capture(enums::ProcessStartError("start", 577)),
         enums::readSmartAppControlState, signature577},
        {"failure wrapping 1260",
         capture(enums::DesktopCoreFailure("core start failed",
                                           capture(enums::ProcessStartError("start", 1260)))),
         {},
         policy1260},
        {"start 5", capture(enums::ProcessStartError("access is denied", 5)), {}, "access is denied"},
        {"start 0", capture(enums::ProcessStartError("no code", 0)), {}, "no code"},
        {"helper, other code",
         capture(enums::HelperException("busy", "os error 226", json{{"osError", 226}})),
         {},
         "HelperException(busy, os error 226)"},
        // Codes that do not fit, are texts, or sit deeper than the details' top level give none.
        {"helper huge code",
         capture(enums::HelperException("processLaunchFailed", "os error 99999999999999999999")),
         {},
         "HelperException(processLaunchFailed, os error 99999999999999999999)"},
        {"helper code as text",
         capture(enums::HelperException("processLaunchFailed", "refused", json{{"osError", "226"}})),
         {},
         "HelperException(processLaunchFailed, refused)"},
        {"plain error", capture(std::runtime_error("disk full")), {}, "disk full"},
    };
    for (const auto& c : cases) {
        enums::smartAppControlStateReader = c.reader ? c.reader : saved_;
        EXPECT_EQ(userFacingErrorMessage(c.error, l10n_), c.sentence) << c.name;
    }
    json nested = json::object();
    for (int i = 0; i < 1000; ++i) nested = json{{"osError", std::move(nested)}};
    const enums::HelperException deep("processLaunchFailed", "nested", std::move(nested));
    EXPECT_EQ(enums::launchOsError(deep), std::nullopt);
    EXPECT_EQ(userFacingErrorMessage(deep, l10n_), deep.what());
    EXPECT_EQ(networkErrorMessage(std::runtime_error("x"), l10n_), std::nullopt);
    EXPECT_EQ(coreLaunchBlockedMessage(enums::ProcessStartError("x", 5), l10n_), std::nullopt);
}

TEST_F(UserFacingTest, SentencesFollowTheLocale) {
    AppLocalizations::load(Locale("ru"));
    EXPECT_EQ(userFacingErrorMessage(enums::CoreMethodException("request_error", "x"), l10n_),
              *messageIn("ru", "unknownNetworkError"));
    EXPECT_EQ(userFacingErrorMessage(enums::ProcessStartError("x", 225), l10n_),
              *messageIn("ru", "coreBlockedByAntivirusTip", std::vector<Arg>{Arg(225)}));
}

// The real core updating a provider: an HTTP 404 from nginx and a closed port, as the app turns
// the core's answers into errors.
TEST_F(UserFacingTest, RealCoreProviderUpdateErrors) {
    if (tests::support::FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed";
    tests::support::TempDir home, web;
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const uint16_t closed = tests::support::FreePort();
    tests::support::CoreClient::Options options;
    options.binary = ZV_CORE_BINARY;
    auto core = tests::support::CoreClient::Start(options);
    ASSERT_TRUE(core) << core.Err().Message();
    ASSERT_EQ((*core)->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);
    std::ofstream(home.Path() / "config.yaml")
        << "mixed-port: " << tests::support::FreePort() << "\nmode: rule\nproxy-providers:\n"
        << "  missing:\n    type: http\n    url: \"http://127.0.0.1:" << (*nginx)->Port()
        << "/missing.yaml\"\n    path: ./providers/missing.yaml\n    interval: 0\n"
        << "    health-check: {enable: false}\n"
        << "  closed:\n    type: http\n    url: \"http://127.0.0.1:" << closed
        << "/p.yaml\"\n    path: ./providers/closed.yaml\n    interval: 0\n    health-check: {enable: "
           "false}\n"
        << "proxy-groups:\n  - {name: G, type: select, use: [missing, closed], proxies: [DIRECT]}\n"
        << "rules:\n  - MATCH,DIRECT\n";
    (*core)->Result("setupConfig", json::object());
    const std::pair<const char*, std::string> updates[] = {
        {"missing", "Network error, please check your connection and try again"},
        {"closed", "Unknown network error"}};
    for (const auto& [provider, sentence] : updates) {
        auto answer = (*core)->Call("updateExternalProvider", provider);
        ASSERT_TRUE(answer) << provider;
        ASSERT_TRUE(answer->contains("error")) << answer->dump();
        const json& e = (*answer)["error"];
        const enums::CoreMethodException error(e.value("code", ""), e.value("message", ""),
                                               e.value("details", json()));
        EXPECT_EQ(userFacingErrorMessage(error, l10n_), sentence) << provider << ": " << e.dump();
    }
}

}  // namespace
}  // namespace app::l10n
