/*
 * Tests providers from configuration text to matching, using a temporary home directory and, for
 * the HTTP cases, a local nginx. The fixture installs a tunnel that counts update callbacks, so
 * the tests can tell a reload from a refresh that changed nothing. Refreshes and callbacks run in
 * the background, so their effects are awaited with Eventually, while results of RunSync are
 * checked directly. The HTTP tests are skipped when nginx cannot be started.
 */
#include "core/engine/rules/provider/rule_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/rule_set.h"
#include "tests/support/eventually.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"

namespace core::rules::provider {
namespace {

namespace fs = std::filesystem;
namespace cp = constant::provider;
using tests::Eventually;
using tests::support::LogLines;
using tests::support::Nginx;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;
const fs::path& Home() { return tests::support::TestHome(); }

// A bad text is recorded as a failure and gives an empty mapping, so the calling test still runs
// on to its own checks.
yaml::Mapping Mapping(const std::string& text) {
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v.Ok()) << v.Err().Message();
    return v.Ok() && v->IsMapping() ? v->AsMapping() : yaml::Mapping();
}

Result<RuleProviderPtr> Parse(const std::string& text) {
    // The name is fixed because the fixture's handler counts only updates of "set", and the
    // awaited log lines contain it.
    return ParseRuleProvider("set", Mapping(text), ParseRule, bundle::MakeBundleFile);
}

bool HostMatches(const cp::RuleProvider& p, std::string host) {
    constant::Metadata m;
    // With just a host in the metadata, a match can only come from host rules.
    m.Host = std::move(host);
    return p.Match(m, {});
}

// Counts the rule-update callbacks.
class CountingTunnel final : public cp::Tunnel {
  public:
    // These tests use the tunnel for its callback alone, so it has no providers to offer.
    cp::ProxyProviderMap Providers() const override { return nullptr; }
    cp::RuleProviderMap RuleProviders() const override { return nullptr; }
    utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }

  private:
    utils::Callback<cp::RuleProviderPtr> callback_;
};

class RuleProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Home();
        // The update callback of a provider looks up the tunnel at the time of each load, so it
        // has to be installed before a test runs Initial.
        SetTunnel(tunnel);
        // The handler captures the shared counter by value and not the fixture, which may be
        // destroyed while a detached handler still runs.
        closer = tunnel->RuleUpdateCallback().Register([count = emittedCount](cp::RuleProviderPtr p) {
            if (p && p->Name() == "set") (*count)++;
        });
    }
    void TearDown() override {
        (void)closer.Close();
        // Later loads find no tunnel and skip the emit, so nothing leaks into the next test.
        SetTunnel(nullptr);
    }
    std::shared_ptr<CountingTunnel> tunnel = std::make_shared<CountingTunnel>();
    utils::callbackCloser<cp::RuleProviderPtr> closer;
    // Shared with the handler: Emit runs handlers detached, so one can still run after the test.
    std::shared_ptr<std::atomic<int>> emittedCount = std::make_shared<std::atomic<int>>(0);
    // Must stay below emittedCount: members are initialized in declaration order, and this one
    // dereferences it.
    std::atomic<int>& emitted = *emittedCount;
};

TEST_F(RuleProviderTest, SettingsAreReadAsTheConfigurationGivesThem) {
    // Nothing listens at this address and nothing needs to, as parsing only builds the provider;
    // downloads begin with Initial or Update.
    auto p = Parse("type: http\nbehavior: domain\nurl: http://127.0.0.1:1/rules.yaml\n");
    ASSERT_TRUE(p) << p.Err().Message();
    auto* set = dynamic_cast<RuleSetProvider*>(p->get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->Format(), RuleFormat::YamlRule);
    EXPECT_EQ(set->VehicleType(), VehicleType::HTTP);
    auto* vehicle = dynamic_cast<resource::HTTPVehicle*>(set->Fetcher()->Vehicle().get());
    ASSERT_NE(vehicle, nullptr);
    // Without a path in the settings, the cache file is named by the hash of the URL, under
    // "rules" in the home directory.
    EXPECT_EQ(vehicle->Path(),
              (Home() / "rules" / utils::MakeHash(std::string_view("http://127.0.0.1:1/rules.yaml")).String())
                  .string());
    EXPECT_EQ(vehicle->Timeout(), std::chrono::seconds(20));
    EXPECT_EQ(vehicle->SizeLimit(), 0);
    // Before any load: nothing to count, no payload key, the zero time.
    EXPECT_EQ(
        set->MarshalJSON(),
        "{\"behavior\":\"Domain\",\"format\":\"YamlRule\",\"name\":\"set\",\"ruleCount\":0,\"type\":\"Rule\","
        "\"vehicleType\":\"HTTP\",\"updatedAt\":\"0001-01-01T00:00:00Z\"}");

    // The interval is quoted on purpose: the text "3600" must still be read as a number, giving
    // the hour checked below.
    auto text = Parse("type: file\nbehavior: ipcidr\npath: lists/a.txt\nformat: text\ninterval: \"3600\"\n");
    ASSERT_TRUE(text) << text.Err().Message();
    EXPECT_EQ((*text)->VehicleType(), VehicleType::File);
    const auto& fetcher = dynamic_cast<RuleSetProvider*>(text->get())->Fetcher();
    EXPECT_EQ(fetcher->Vehicle()->Path(), (Home() / "lists/a.txt").string());
    // The back-off reaches up to the refresh interval.
    EXPECT_EQ(fetcher->Backoff().Max, std::chrono::hours(1));

    // Each case fails at a different check. The first has no behaviour, so its message ends after
    // the colon, and "MRS" and "HTTP" show that names are case-sensitive. The last two show that
    // neither an absolute path nor one climbing with ".." may leave the home directory.
    const struct {
        std::string yaml;
        std::string error;
    } bad[] = {
        {"type: http\nurl: http://x/\n", "unsupported behavior type: "},
        {"type: http\nbehavior: domain\nformat: MRS\n", "unsupported format type: MRS"},
        {"type: HTTP\nbehavior: domain\n", "unsupported vehicle type: HTTP"},
        {"type: file\nbehavior: domain\npath: /etc/passwd\n", "path is not subpath of home directory"},
        {"type: http\nbehavior: domain\nurl: http://x/\npath: ../../outside\n",
         "path is not subpath of home directory"},
    };
    for (const auto& c : bad) {
        auto r = Parse(c.yaml);
        ASSERT_FALSE(r) << c.yaml;
        // Searched for as a part of the message, so text around it does not matter.
        EXPECT_NE(r.Err().Message().find(c.error), std::string::npos) << r.Err().Message();
    }
}

TEST_F(RuleProviderTest, AnInlineSetHoldsItsLines) {
    // The empty second line is not inserted, hence the count of 1, but it is kept in the listed
    // payload.
    auto p = Parse("type: inline\nbehavior: classical\npayload: ['DOMAIN,b.c', '']\n");
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ((*p)->Count(), 1u);
    EXPECT_EQ((*p)->VehicleType(), VehicleType::Inline);
    EXPECT_TRUE(HostMatches(**p, "b.c"));
    // An Error converts to true when something failed, so false means success here and in the
    // RunSync checks below.
    EXPECT_FALSE(runtime::RunSync((*p)->Update()));
    std::string json = dynamic_cast<InlineProvider*>(p->get())->MarshalJSON();
    EXPECT_EQ(
        json.substr(0, json.find(",\"updatedAt\"")),
        "{\"behavior\":\"Classical\",\"format\":\"\",\"name\":\"set\",\"ruleCount\":1,\"type\":\"Rule\","
        "\"vehicleType\":\"Inline\"");
    EXPECT_NE(json.find("\"payload\":[\"DOMAIN,b.c\",\"\"]}"), std::string::npos) << json;
    // Inline sets have no update callback, so even Update emits nothing.
    EXPECT_EQ(emitted.load(), 0);
}

TEST_F(RuleProviderTest, AnHttpSetIsCachedRevalidatedAndSideLoaded) {
    TempDir root;
    auto nginx = Nginx::Start(root.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    LogLines logs;
    // The wait for the "doesn't change" line further down depends on what is logged, so the level
    // is lowered to debug.
    log::SetLevel(log::LogLevel::kDebug);
    WriteFile(root.Path() / "rules.yaml", "payload:\n  - '+.example.com'\n  - 'x.org'\n");
    const std::string url = (*nginx)->Url("/rules.yaml");
    // An interval of one second lets timed refreshes happen within the test.
    auto p = Parse("type: http\nbehavior: domain\ninterval: 1\nurl: " + url + "\npayload: ['start.org']\n");
    ASSERT_TRUE(p) << p.Err().Message();
    auto* set = dynamic_cast<RuleSetProvider*>(p->get());

    // The starting payload matches until the first load.
    EXPECT_TRUE(HostMatches(*set, "start.org"));
    EXPECT_EQ(set->Count(), 1u);
    ASSERT_FALSE(runtime::RunSync(set->Initial()));
    // A load replaces the starting payload and does not add to it: the count goes from 1 to the
    // file's 2 entries.
    EXPECT_FALSE(HostMatches(*set, "start.org"));
    EXPECT_TRUE(HostMatches(*set, "a.example.com"));
    EXPECT_EQ(set->Count(), 2u);
    const fs::path cached = Home() / "rules" / utils::MakeHash(std::string_view(url)).String();
    EXPECT_EQ(ReadFile(cached), "payload:\n  - '+.example.com'\n  - 'x.org'\n");
    EXPECT_TRUE(Eventually([&] { return emitted.load() == 1; }));

    // The timed refresh asks with the stored ETag; nginx answers 304 and nothing is emitted.
    EXPECT_TRUE(Eventually([&] { return logs.Count("[Provider] set's content doesn't change") >= 1; }));
    // Still the one emit from Initial, although at least one refresh has completed.
    EXPECT_EQ(emitted.load(), 1);

    // From here on the server's content does not load, so the timed refreshes change nothing.
    WriteFile(root.Path() / "rules.yaml", "no payload key here");

    // Content handed in is taken and stored in the cache file.
    ASSERT_FALSE(runtime::RunSync(set->SideUpdate("payload:\n  - 'side.net'\n")));
    EXPECT_TRUE(HostMatches(*set, "side.net"));
    EXPECT_FALSE(HostMatches(*set, "a.example.com"));
    EXPECT_EQ(ReadFile(cached), "payload:\n  - 'side.net'\n");
    // One emit for Initial and one for the side-loaded content; a timed refresh that loaded would
    // push the count past 2.
    EXPECT_TRUE(Eventually([&] { return emitted.load() == 2; }));

    // A download that does not load keeps the content in force.
    Error err = runtime::RunSync(set->Update());
    // The served text is a single line without a final newline, so rulesParse reaches the end with
    // no header and returns this error.
    EXPECT_EQ(err.Message(), "file must have a `payload` field");
    EXPECT_TRUE(HostMatches(*set, "side.net"));
    EXPECT_EQ(set->Count(), 1u);
    // The rejected download must not reach the cache file either, or a restart would load it.
    EXPECT_EQ(ReadFile(cached), "payload:\n  - 'side.net'\n");
}

TEST_F(RuleProviderTest, ACachedCopyIsUsedAtOnceAndAStaleOneRefreshed) {
    TempDir root;
    auto nginx = Nginx::Start(root.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    LogLines logs;
    WriteFile(root.Path() / "fresh.txt", "10.0.0.0/8\n");
    const std::string url = (*nginx)->Url("/fresh.txt");
    const fs::path cached = Home() / "rules" / "stale.txt";
    // Written before Initial, so the provider finds a cached copy that differs from what the
    // server holds.
    WriteFile(cached, "192.168.0.0/16\n");
    // Two hours old against an interval of 3600 seconds makes the copy stale, so its age must come
    // from the file's modification time.
    fs::last_write_time(cached, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto p = Parse(
        "type: http\nbehavior: ipcidr\nformat: text\ninterval: 3600\npath: rules/stale.txt\nurl: " + url);
    ASSERT_TRUE(p) << p.Err().Message();
    ASSERT_FALSE(runtime::RunSync((*p)->Initial()));
    constant::Metadata m;
    m.DstIP = *netip::ParseAddr("192.168.1.1");
    EXPECT_TRUE((*p)->Match(m, {}));
    // Older than the interval: refreshed in the background at once.
    EXPECT_TRUE(Eventually(
        [&] { return logs.Count("[Provider] set not updated for a long time, force refresh") == 1; }));
    EXPECT_TRUE(Eventually([&] { return ReadFile(cached) == "10.0.0.0/8\n"; }));
    m.DstIP = *netip::ParseAddr("10.1.2.3");
    // Awaited apart from the file, since the cache and the strategy in use need not change at the
    // same moment.
    EXPECT_TRUE(Eventually([&] { return (*p)->Match(m, {}); }));
}

}  // namespace
}  // namespace core::rules::provider
