// The exit address on the dashboard from a local IP-information service: the real runner, app and
// core under Xvfb, the check and the address-quality sources pointed at nginx through the
// environment. An answer that is garbage shows "Check failed" with the retry hint; once the
// service recovers, a tap on the badge shows the address, its type and quality and its network.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

class ExitAddressUnderX : public UnderX {};

void Write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
}

TEST_F(ExitAddressUnderX, AGarbageAnswerFailsAndARetryAfterRecoveryShowsTheAddress) {
    tests::support::TempDir web;
    Write(web.Path() / "ip.json", "<html>not an answer</html>");
    // The network lookup: a hosting address of AS64500 without an organisation.
    Write(web.Path() / "isp.json", R"({"status": "success", "org": "", "isp": "", "as": "AS64500 Example",)"
                                   R"( "mobile": false, "proxy": false, "hosting": true})");
    auto nginx = tests::support::Nginx::Start(web.Path(),
                                              "  log_format test '$request_uri';\n"
                                              "  server { listen 127.0.0.1:{port}; }\n",
                                              "location = /ip {\n  default_type application/json;\n"
                                              "  rewrite ^ /ip.json break;\n}\n"
                                              "location /q2/ {\n  default_type application/json;\n"
                                              "  rewrite ^ /isp.json break;\n}\n");
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    // Only the network lookup answers; the other sources' paths are not found.
    QStringList quality;
    for (int i = 1; i <= 6; ++i) quality << QString::fromStdString((*nginx)->Url("/q" + std::to_string(i)));

    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()));
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start({}, {{"ZELKVARNEL_IP_CHECK_SERVICES", QString::fromStdString((*nginx)->Url("/ip"))},
                               {"ZELKVARNEL_IP_QUALITY_SOURCES", quality.join(',')}}));
    ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
    ASSERT_TRUE(app.resize(1280, 800));

    ASSERT_TRUE(app.waitForItem("checkFailed", "Check failed")) << app.output().toStdString();
    EXPECT_TRUE(app.find("retryHint", "Tap the icon to retry"));
    EXPECT_FALSE(app.find("exitAddress"));
    // nginx writes its log line after the answer has gone out.
    EXPECT_TRUE(app.waitFor([&] { return (*nginx)->AccessLog().find("/ip") != std::string::npos; }));
    EXPECT_TRUE(app.screenshot(Shot("exit_address_failed_1280x800")));

    Write(web.Path() / "ip.json", R"({"ip": "203.0.113.7", "country_code": "NL"})");
    // The badge is enabled again once the failed check has settled.
    ASSERT_TRUE(app.waitFor([&] {
        const auto badge = app.find("countryBadge");
        return badge && badge->enabled;
    }));
    app.click(*app.find("countryBadge"));
    ASSERT_TRUE(app.waitForItem("exitAddress", "203.0.113.7")) << app.output().toStdString();
    EXPECT_FALSE(app.find("checkFailed"));
    EXPECT_TRUE(app.find("", "NL"));
    EXPECT_TRUE(app.waitForItem("chipText", "Data center")) << app.output().toStdString();
    EXPECT_TRUE(app.waitForItem("organization", "AS64500"));
    EXPECT_TRUE(app.waitForItem("chipText", "Quality Normal"));
    EXPECT_TRUE(app.screenshot(Shot("exit_address_shown_1280x800")));
}

}  // namespace
}  // namespace tests::ui
