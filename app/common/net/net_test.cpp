/*
 * Exercises the app's network layer in three settings: pure parsing rules, clients talking to fake
 * services on the loopback, and requests that pass through a real core or nginx process. The code
 * under test hands out coroutines, so a test either runs one to its end with `Drive` or keeps it
 * running with `Start` while `SpinUntil` turns the Qt event loop. `NetTest` pins a test CA and
 * installs overrides that read its `settings` afresh, which lets a test change routing between two
 * requests. The firewall, core, request and IP-quality fixtures build on it and script what their
 * fakes answer. Several tests also capture the log, to show that tokens and query strings stay out
 * of it.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/net/fake_service.h"
#include "app/common/net/firewall_client.h"
#include "app/common/net/http.h"
#include "app/common/net/ip_quality.h"
#include "app/common/net/release.h"
#include "app/common/net/request.h"
#include "app/common/qt_test_support.h"
#include "app/enum/errors.h"
#include "tests/support/core_client.h"
#include "tests/support/eventually.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"

namespace app::common::net {
namespace {

using enums::ZelkResultType;
using models::ZelkTokenResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs a task to its end on the test's own thread by turning the event loop. A task that does not
// end within `SpinUntil`'s limit throws here, so the test fails rather than hangs. `get` rethrows
// what the task threw, and the tests that expect an `HttpError` or `FormatError` out of `Drive`
// depend on that.
template <class T>
T Drive(QCoro::Task<T> task) {
    auto d = Start(std::move(task));
    if (!SpinUntil([&] { return d.done(); })) throw std::runtime_error("task did not end");
    return d.get();
}

// Takes the route by value on purpose: a coroutine keeps its by-value parameters in its own frame,
// so a temporary such as the one built from "DIRECT" stays valid after the caller's expression
// ends. A reference parameter would dangle if the task were resumed later.
QCoro::Task<std::string> Fixed(std::string route) { co_return route; }

const tests::support::TestPki& Pki() {
    static auto pki = [] {
        auto p = tests::support::MakeTestPki("rsa", {"IP:127.0.0.1", "DNS:localhost"});
        if (!p) throw std::runtime_error(p.Err().Message());
        return std::move(*p);
    }();
    return pki;
}

// The access managers that a test's clients hand to deleteLater go before the process exits: the
// test's own loop never reaches them, and each still runs a network thread of Qt's, which would go
// on while the exit destroys what that thread uses.
struct DeferredDeletes : ::testing::Environment {
    // A null receiver means the pending deletes of every object, not of one, so the test need not
    // know which managers are waiting.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};
// The initialiser registers the environment before main starts the tests, and nothing reads the
// constant afterwards. GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] const auto* const kDeferredDeletes = ::testing::AddGlobalTestEnvironment(new DeferredDeletes);

// Pins the test CA for the firewall client, and leaves certificate checking on.
struct NetTest : ::testing::Test {
    // Brings the application object up while the fixture is being built, before `SetUp` and before
    // the members of derived fixtures, whose fake services and clients need it.
    QCoreApplication& app = TestApp();
    void SetUp() override {
        setZelkSecurityContextForTests(Pki().caPem);
        DorvaneHttpOverrides::install([this] { return settings; });
    }
    // The installed reader holds a pointer to this fixture, so it has to go before the fixture
    // does. Clearing the pinned CA as well keeps one test's trust from reaching the next.
    void TearDown() override {
        DorvaneHttpOverrides::uninstall();
        setZelkSecurityContextForTests(std::nullopt);
    }
    // Copied out at each call of the installed reader. Assigning to it therefore affects clients
    // that already exist, from their next request on, and several tests switch the certificate
    // check or the password that way.
    RoutingSettings settings;
};

// A plain substring search over the captured texts. It serves both ways: to require that something
// was logged and, negated, to require that a secret appears in no line.
bool AnyLineHolds(const LogCapture& log, const std::string& text) {
    for (const auto& l : log.texts())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// ---- Rules without a network ----

TEST_F(NetTest, ProxyRuleFollowsTheSettings) {
    LogCapture log;
    // `user` holds name and password as one "name:password" text, and `want` is the exact route.
    // No row sets a port, so the 7890 in the results is the default of `RoutingSettings`.
    struct Case {
        bool started, suspended, authentication;
        std::string user, address, want;
    } cases[] = {
        {true, false, false, "u:p", "https://127.0.0.1:8443/x", "DIRECT"},
        {true, false, false, "", "https://localhost/x", "PROXY localhost:7890"},
        {true, false, true, "u:p", "https://localhost/x", "PROXY u:p@localhost:7890"},
        {true, false, true, "", "https://localhost/x", "PROXY localhost:7890"},
        {true, true, true, "u:p", "https://localhost/x", "DIRECT"},
        {false, false, true, "u:p", "https://localhost/x", "DIRECT"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so the credentials of one row cannot carry over into a row that
        // has none.
        settings = RoutingSettings{.started = c.started, .suspended = c.suspended, .authentication = c.authentication};
        // Splits at the first colon: "u:p" gives user "u" and password "p". An empty text leaves
        // both unset, which is how the fourth row gets a proxy route without credentials although
        // authentication is on.
        if (!c.user.empty()) {
            settings.user = c.user.substr(0, c.user.find(':'));
            settings.password = c.user.substr(c.user.find(':') + 1);
        }
        EXPECT_EQ(findProxyForReader(DorvaneHttpOverrides::reader(), c.address), c.want) << c.address;
    }
    // The log line shows the origin, never the path or query of an address.
    findProxyForReader(DorvaneHttpOverrides::reader(), "https://sub.test:8443/link?token=secret");
    EXPECT_TRUE(AnyLineHolds(log, "find https://sub.test:8443 proxy: false"));
    EXPECT_FALSE(AnyLineHolds(log, "secret"));

    const auto steps = parseRoute("PROXY ab:c@d@127.0.0.1:4000; DIRECT");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].user, "ab");
    EXPECT_EQ(steps[0].password, "c@d");
    EXPECT_EQ(steps[0].port, 4000);
    EXPECT_TRUE(steps[1].direct);
    // A step that cannot be read as host and port comes out as a direct one instead of failing the
    // parse.
    EXPECT_TRUE(parseRoute("PROXY nonsense")[0].direct);

    // The first origin is Zelk's and the second Mosk's. The same proxy route gains a "; DIRECT"
    // fallback for a Zelk address and stays without one for a Mosk address, so a Mosk request
    // fails when its proxy is out of reach. A route that is already DIRECT is passed on unchanged.
    const ZelkServiceOrigins origins{"https://127.0.0.1:9", "https://localhost:9"};
    EXPECT_EQ(zelkFindProxy("https://127.0.0.1:9/api/firewall/t", "PROXY a:b@127.0.0.1:5", origins),
              "PROXY a:b@127.0.0.1:5; DIRECT");
    EXPECT_EQ(zelkFindProxy("https://localhost:9/api/open?token=t", "PROXY a:b@127.0.0.1:5", origins),
              "PROXY a:b@127.0.0.1:5");
    EXPECT_EQ(zelkFindProxy("https://127.0.0.1:9/x", "DIRECT", origins), "DIRECT");
}

TEST(HttpRules, FileNameFromContentDisposition) {
    // The parameter name is matched without regard to case, and escaped quotes inside a quoted
    // name are undone. A `filename*` with charset and percent-encoding beats a plain `filename`,
    // but one lacking the two quotes is passed over in favour of the plain one. An invalid escape
    // such as %ZZ is kept as written.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"attachment", std::nullopt},
        {"attachment; filename=plain.yaml", "plain.yaml"},
        {R"(attachment; FILENAME="quoted \"a\".yaml")", R"(quoted "a".yaml)"},
        {"attachment; filename=\"a.yaml\"; filename*=UTF-8''%E8%AE%A2%E9%98%85.yaml", "订阅.yaml"},
        {"attachment; filename*=no-quotes.yaml; filename=fallback.yaml", "fallback.yaml"},
        {"attachment; filename*=UTF-8''%ZZ", "%ZZ"},
    };
    for (const auto& [header, want] : cases) EXPECT_EQ(getFileNameForDisposition(header), want) << header.value_or("-");
}

TEST(Release, VersionsCompareLikeReleases) {
    // A leading "v" or "V" is dropped, and a part that is missing or not a number counts as 0, so
    // "1.2" equals "1.2.0" and "1.x.3" equals "1.0.3". A release ranks above its pre-releases, and
    // a numeric pre-release below a named one. Build numbers count too, but only after the
    // pre-release: "beta+9" is still below "beta.1+0".
    const std::tuple<const char*, const char*, int> cases[] = {
        {"v1.2.3", "1.2.3", 0},          {"1.2.10", "1.2.9", 1},        {"1.2.3", "1.2.3-beta.1", 1},
        {"1.2.3-beta.2", "1.2.3-beta.1", 1}, {"1.2.3-1", "1.2.3-alpha", -1}, {"1.2.3+5", "1.2.3+4", 1},
        {"1.2.3-beta+9", "1.2.3-beta.1+0", -1}, {"1.2", "1.2.0", 0},     {"1.x.3", "1.0.3", 0},
        {"", "0.0.0", 0},                {"V2", "1.9.9", 1},
    };
    for (const auto& [a, b, want] : cases) {
        EXPECT_EQ(compareVersions(a, b), want) << a << " vs " << b;
        // The swapped comparison must give the opposite sign, which a sort or an "is newer" test
        // relies on. For equal versions both directions give 0.
        EXPECT_EQ(compareVersions(b, a), -want) << b << " vs " << a;
    }
}

TEST(Release, NotesGiveTheChangelogOrTheirBullets) {
    LogCapture log;
    const std::string v2 = R"(intro
<!-- dorvane:changelog:json {"schemaVersion": 2, "versions": [{"version": "1.3.0", "tag": "v1.3.0",
 "groups": [{"type": "feat", "entries": [{"id": "a", "text": "new"}]}, {"type": "odd", "entries": [{"id": "b"}]},
            {"type": "fix", "entries": []}]}]} -->)";
    const auto version = parseReleaseChangelog(v2);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->tag, "v1.3.0");
    // Three groups go in and one comes out: "feat" stays, while the group of unknown type "odd"
    // and the "fix" group without entries are not shown. The unknown type does not make the parse
    // fail, so notes with a type this app does not know can still be read.
    const auto groups = visibleGroups(*version);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].type, enums::ChangelogType::feat);

    // An empty version list is an ordinary outcome and logs nothing. The check that the log is
    // empty has to come before the next calls, which do log.
    EXPECT_FALSE(parseReleaseChangelog(R"(<!-- dorvane:changelog:json {"schemaVersion": 2, "versions": []} -->)"));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_FALSE(parseReleaseChangelog(R"(<!-- dorvane:changelog:json {"schemaVersion": 1} -->)"));
    EXPECT_TRUE(AnyLineHolds(log, "changelog schema 1 is not supported"));
    // A tag of the wrong type discards the whole changelog and logs the decode failure, rather
    // than giving a version with a missing tag.
    EXPECT_FALSE(parseReleaseChangelog(R"(<!-- dorvane:changelog:json {"versions": [{"tag": 5}], "schemaVersion": 2} -->)"));
    EXPECT_TRUE(AnyLineHolds(log, "changelog decode failed"));
    // The marker comment is never closed here, so there is no complete JSON block to read.
    EXPECT_FALSE(parseReleaseChangelog("<!-- dorvane:changelog:json {\"schemaVersion\": 2"));

    // Only a dash followed by white space starts a bullet, at any indent. From these lines "one",
    // "two" and "five" remain, trimmed and without the carriage return; "-three" has no space, " -
    // " has no text and "* four" uses another sign.
    EXPECT_EQ(parseReleaseBody("- one\n\t-\ttwo  \n-three\n -  \n* four\r\n- five\r\n"),
              (std::vector<std::string>{"one", "two", "five"}));
    // Once a begin marker is present, the bullets ahead of it are dropped, and nested bullets are
    // listed flat beside the outer ones.
    EXPECT_EQ(parseReleaseBody("- before\n<!-- dorvane:changelog:begin -->\n- inside\n  - nested"),
              (std::vector<std::string>{"inside", "nested"}));
    // Text on the marker's own line already counts, so "- x" is a bullet, and the end marker shuts
    // out "- after".
    EXPECT_EQ(parseReleaseBody("<!-- dorvane:changelog:begin -->- x\n- in\n<!-- dorvane:changelog:end -->\n- after"),
              (std::vector<std::string>{"x", "in"}));
    EXPECT_TRUE(parseReleaseBody(std::nullopt).empty());
}

TEST_F(NetTest, ReleaseCheckGivesOnlyANewerRelease) {
    // The handler captures this variable by reference, so assigning to it before a check sets what
    // the service sends next.
    FakeAnswer answer;
    FakeService resource([&answer](const FakeRequest&) { return answer; });
    ReleaseSource source;
    source.origin = "http://127.0.0.1:" + std::to_string(resource.port());
    auto client = DorvaneHttpOverrides::createHttpClient();
    LogCapture log;
    // The check runs as version 1.2.3, and only 1.2.4 is newer. The same version and its own
    // release candidate are not. The 404 row carries a tag of v9.0.0 to show that the status is
    // judged before the body, and the last row has a tag that is not a text.
    const std::pair<FakeAnswer, bool> cases[] = {
        {FakeAnswer{.body = R"({"tag_name": "v1.2.4", "body": "- x"})"}, true},
        {FakeAnswer{.body = R"({"tag_name": "v1.2.3"})"}, false},
        {FakeAnswer{.body = R"({"tag_name": "1.2.3-rc.1"})"}, false},
        {FakeAnswer{.status = 204}, false},
        {FakeAnswer{.status = 404, .body = R"({"tag_name": "v9.0.0"})"}, false},
        {FakeAnswer{.body = R"({"tag_name": 9})"}, false},
    };
    for (const auto& [a, newer] : cases) {
        answer = a;
        // A failed check yields no value instead of throwing, so the caller cannot tell failure
        // from "nothing newer" except by the log, which is counted below.
        const auto found = Drive(checkForUpdate(*client, source, "1.2.3"));
        EXPECT_EQ(found.has_value(), newer) << a.status << " " << a.body;
        if (found) EXPECT_EQ((*found)["body"], "- x");
    }
    EXPECT_EQ(resource.requests().back().target, "/repos/tovisk/zelk-varnel/releases/latest");
    EXPECT_EQ(resource.requests().back().headers.at("user-agent"), kBrowserUserAgent);
    int failed = 0;
    for (const auto& l : log.texts()) failed += l.find("checkForUpdate failed") != std::string::npos;
    EXPECT_EQ(failed, 2);  // the 404 and the wrong type; 204 and older tags are quiet
}

TEST(FirewallAnswers, ZelkAndMoskAnswersBecomeResults) {
    const ZelkToken zelk("zelkf_0123456789abcdefghij");
    struct Case {
        std::string body;
        int status;
        ZelkResultType want;
    } cases[] = {
        {R"({"currentIp": "198.51.100.7", "enabled": false, "whitelist": [{"ip": "198.51.100.7", "slot": 1}]})", 200,
         ZelkResultType::disabled},
        {R"({"currentIp": "198.51.100.7", "whitelist": [{"ip": "198.51.100.0/24"}], "limit": 3.9})", 200,
         ZelkResultType::applied},
        {R"({"currentIp": "198.51.100.7", "whitelist": ["198.51.100.8", {"slot": "x"}]})", 200,
         ZelkResultType::notApplied},
        {R"({"message": "bad token zelkf_0123456789abcdefghij"})", 403, ZelkResultType::rejected},
        {R"({"currentIp": "198.51.100.7"})", 200, ZelkResultType::error},
        {"<html>zelkf_0123456789abcdefghij</html>", 502, ZelkResultType::error},
    };
    for (const auto& c : cases) {
        const ZelkTokenResult r = parseZelkAnswer(zelk, c.status, c.body);
        EXPECT_EQ(r.type, c.want) << c.body;
        // The label keeps the first twelve characters of the token and then an ellipsis: "zelkf_"
        // and six more. It is the form that may be shown or logged.
        EXPECT_EQ(r.label, "zelkf_012345…");
        // The services may echo the token in their answers, so no message may hold more of it than
        // the label does. The `*r.message` after the check is evaluated only on failure, and then
        // a message exists, because an empty text could not have matched.
        EXPECT_EQ(r.message.value_or("").find("zelkf_0123456789"), std::string::npos) << *r.message;
    }
    const auto applied = parseZelkAnswer(zelk, 200, cases[1].body);
    // A fractional limit is accepted and cut to a whole number, 3.9 to 3, rather than refused.
    EXPECT_EQ(applied.limit, 3);
    EXPECT_EQ(applied.currentIp, "198.51.100.7");
    const auto listed = parseZelkAnswer(zelk, 200, cases[2].body);
    ASSERT_EQ(listed.whitelist.size(), 2u);
    // A whitelist entry with no "ip" is kept and shown as the text "null", and a slot that is not
    // a number is left unset. Odd entries therefore do not cost the caller the rest of the list.
    EXPECT_EQ(listed.whitelist[1].ip, "null");
    EXPECT_FALSE(listed.whitelist[1].slot);
    EXPECT_EQ(parseZelkAnswer(zelk, 403, cases[3].body).message, "bad token zelkf_012345…");
    EXPECT_EQ(parseZelkAnswer(zelk, 502, cases[5].body).message, "HTTP 502: <html>zelkf_012345…</html>");

    const ZelkToken mosk("https://mosk.test/open?token=token_abcdefghijkl");
    // For Mosk, "success" alone is not enough: the answer must also name the address that was let
    // in. With an empty "ip" the same status counts as rejected.
    EXPECT_EQ(parseMoskAnswer(mosk, 200, R"({"status": "success", "ip": "198.51.100.7"})").type,
              ZelkResultType::applied);
    EXPECT_EQ(parseMoskAnswer(mosk, 200, R"({"status": "success", "ip": ""})").type, ZelkResultType::rejected);
    EXPECT_EQ(parseMoskAnswer(mosk, 401, R"({"msg": "no"})").message, "no");
    // Without a "msg" to quote, the message falls back to the bare status.
    EXPECT_EQ(parseMoskAnswer(mosk, 401, R"({"other": 1})").message, "HTTP 401");
    // Deep, non-UTF-8 and oversized answers are errors, not crashes.
    EXPECT_EQ(parseMoskAnswer(mosk, 200, std::string(100000, '[')).type, ZelkResultType::error);
    EXPECT_EQ(parseZelkAnswer(zelk, 200, "{\"currentIp\": \"\xff\"}").type, ZelkResultType::error);
    // The message is cut to 80 bytes plus the ellipsis. `size` counts bytes, and the ellipsis
    // takes three in UTF-8, so the expected length is 83.
    const auto longBody = parseZelkAnswer(zelk, 200, R"({"x": ")" + std::string(500, 'a') + "\"}");
    EXPECT_EQ(longBody.message->size(), 80 + std::string("…").size());
}

TEST(FirewallListener, EndpointIsChosenOnceAndReplacesOlderInbounds) {
    TestApp();
    ZelkDirectListener listener;
    // Both calls on one listener give the same port and credentials. They have to, because the
    // endpoint is written into the core's config at one time and used for the route at another.
    const auto a = listener.endpoint().get(), b = listener.endpoint().get();
    EXPECT_GT(a.port, 0);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.username, b.username);
    EXPECT_EQ(a.password, b.password);
    EXPECT_EQ(a.username.size(), 12u);
    EXPECT_EQ(a.password.size(), 24u);

    const Json config = Json::parse(R"({"mode": "rule", "listeners": [{"name": "zelk-direct", "port": 1},
        {"name": "other"}, "odd", {"name": "zelk-direct"}]})");
    // Every entry named "zelk-direct" is removed, including the second one, and the new inbound
    // goes last. Entries of other names stay in order, as does the text "odd", which is not an
    // object at all. Four entries thus become three.
    const Json out = withZelkDirectListener(config, a);
    EXPECT_EQ(config["listeners"].size(), 4u);  // the input is left alone
    ASSERT_EQ(out["listeners"].size(), 3u);
    EXPECT_EQ(out["listeners"][0]["name"], "other");
    EXPECT_EQ(out["listeners"][1], "odd");
    // Comparing the serialised text means a missing, extra or mistyped member fails the test, not
    // just a wrong value of an expected one.
    EXPECT_EQ(out["listeners"][2].dump(),
              Json({{"name", "zelk-direct"}, {"type", "http"}, {"listen", "127.0.0.1"}, {"port", a.port},
                    {"users", Json::array({Json({{"username", a.username}, {"password", a.password}})})},
                    {"proxy", "DIRECT"}})
                  .dump());
    // A "listeners" value that is not a list is replaced by a list holding only the new inbound.
    EXPECT_EQ(withZelkDirectListener(Json::parse(R"({"listeners": 5})"), a)["listeners"].size(), 1u);
}

// ---- The firewall client against fake services ----

struct FirewallTest : NetTest {
    // Plays the `answers` script. With several entries each request uses up the first; the last
    // one stays and repeats for all later requests, so a single entry answers every retry. An
    // empty script gives a Mosk success.
    FakeAnswer answer(const FakeRequest&) {
        if (answers.empty()) return FakeAnswer{.body = R"({"status": "success", "ip": "127.0.0.1"})"};
        FakeAnswer a = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return a;
    }
    // The order of the members matters. The service's handler reads `answers`, the origins need
    // the port of the running service, and transport and client are built from the origins, so
    // each must be declared after what it uses.
    std::vector<FakeAnswer> answers;
    FakeService service{[this](const FakeRequest& r) { return answer(r); }, Pki().certPem, Pki().keyPem};
    // Both origins lead to the same service and differ only in the host name. That difference is
    // what lets the route rules, and with them the fallback, tell Zelk from Mosk.
    ZelkServiceOrigins origins{"https://127.0.0.1:" + std::to_string(service.port()),
                               "https://localhost:" + std::to_string(service.port())};
    std::shared_ptr<ZelkDirectTransport> transport =
        std::make_shared<ZelkDirectTransport>([] { return Fixed("DIRECT"); }, origins);
    ZelkFirewallClient client{transport, origins};
};

TEST_F(FirewallTest, EachOperationSendsItsServicesRequest) {
    // The slash and the space force percent-encoding: the token must arrive as one path segment,
    // "zelkf_a%2Fb%20c". Unencoded, the slash would split it into two.
    const std::string zelk = "zelkf_a/b c";
    const std::string mosk = "token_abcdefghijkl";
    struct Case {
        const char* op;
        std::string token, method, target;
    } cases[] = {
        {"whitelist", zelk, "POST", "/api/firewall/zelkf_a%2Fb%20c/add"},
        {"query", zelk, "GET", "/api/firewall/zelkf_a%2Fb%20c"},
        {"poll", zelk, "GET", "/api/firewall/zelkf_a%2Fb%20c"},
        {"whitelist", mosk, "POST", "/api/open?token=" + mosk},
        {"query", "https://mosk.test/x?token=" + mosk, "POST", "/api/open?token=" + mosk},
        {"poll", mosk, "POST", "/api/open?token=" + mosk},
    };
    // A Zelk answer that lists the caller's own address, so every Zelk row ends as applied. It is
    // a single entry and repeats for all of them.
    answers = {FakeAnswer{.body = R"({"currentIp": "127.0.0.1", "whitelist": ["127.0.0.1"]})"}};
    for (const auto& c : cases) {
        const ZelkToken token(c.token);
        const std::string op = c.op;
        // Mosk's answers have another shape, so the script is cleared and `answer` falls back to
        // its Mosk success. This works because the Zelk rows all come first; a Zelk row added
        // after a Mosk row would need its script set again.
        if (token.kind() == enums::ZelkTokenKind::mosk) answers = {};
        const ZelkTokenResult r = Drive(op == "whitelist" ? client.whitelist(token)
                                      : op == "query"   ? client.query(token)
                                                        : client.poll(token));
        EXPECT_EQ(r.type, ZelkResultType::applied) << op << " " << c.token << " " << r.message.value_or("");
        // An ASSERT, because `back` on an empty list is undefined behaviour.
        ASSERT_FALSE(service.requests().empty());
        const FakeRequest& sent = service.requests().back();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.headers.at("content-type"), "application/json; charset=utf-8");
    }
    // A malformed Mosk token fails before any request.
    const auto before = service.requests().size();
    // Here the error leaves the task as an exception and not as a result of type `error`, so
    // callers of the client have to be ready for both.
    EXPECT_THROW(Drive(client.whitelist(ZelkToken("token_a&b=c"))), enums::FormatError);
    EXPECT_EQ(service.requests().size(), before);
}

TEST_F(FirewallTest, AServiceWithoutAnOriginGivesAnErrorAndSendsNothing) {
    // The defaults name no service at all, which is the state the two clients below start from:
    // one has neither origin, the other only Zelk's.
    EXPECT_TRUE(ZelkServiceOrigins{}.zelk.empty());
    EXPECT_TRUE(ZelkServiceOrigins{}.mosk.empty());
    ZelkFirewallClient none{transport, ZelkServiceOrigins{}};
    ZelkFirewallClient zelkOnly{transport, ZelkServiceOrigins{.zelk = origins.zelk}};
    for (const auto& [c, token, message] :
         {std::tuple{&none, "zelkf_abcdef", "no Zelk service is set"},
          std::tuple{&none, "token_abcdefghijkl", "no Mosk service is set"},
          std::tuple{&zelkOnly, "token_abcdefghijkl", "no Mosk service is set"}}) {
        // Runs all three operations, since each builds its own request and each must stop at the
        // missing origin.
        for (int op = 0; op < 3; ++op) {
            const ZelkToken t(token);
            const ZelkTokenResult r = Drive(op == 0 ? c->whitelist(t) : op == 1 ? c->query(t) : c->poll(t));
            EXPECT_EQ(r.type, ZelkResultType::error) << token;
            EXPECT_EQ(r.message, message) << token;
        }
    }
    EXPECT_TRUE(service.requests().empty());
    answers = {FakeAnswer{.body = R"({"currentIp": "127.0.0.1", "whitelist": ["127.0.0.1"]})"}};
    // The counterpart to the refusals: the same client that refuses Mosk still serves Zelk, so one
    // unset origin does not disable the other service.
    EXPECT_EQ(Drive(zelkOnly.query(ZelkToken("zelkf_abcdef"))).type, ZelkResultType::applied);
}

TEST_F(FirewallTest, TransientAnswersAreRetriedAfterGrowingWaits) {
    LogCapture log;
    const ZelkToken token("zelkf_secretsecretsecret");
    // One entry, so all three attempts get the same 503. Its body holds the token, to show that
    // the text reaches neither the message nor the log.
    answers = {FakeAnswer{.status = 503, .body = "zelkf_secretsecretsecret", .contentType = "text/plain"}};
    QElapsedTimer clock;
    clock.start();
    ZelkTokenResult r = Drive(client.query(token));
    EXPECT_GE(clock.elapsed(), 4500);  // 1.5 s, then 3 s
    EXPECT_EQ(r.type, ZelkResultType::error);
    EXPECT_EQ(r.message, "HTTP 503");
    // The first try and two retries. The fake counts over the whole test, which is why the next
    // call, ending after two requests, is checked against 5.
    EXPECT_EQ(service.requests().size(), 3u);

    // 404 with HTML is transient; with a JSON object final.
    answers = {FakeAnswer{.status = 404, .body = "<html/>", .contentType = "text/html"},
               FakeAnswer{.status = 404, .body = R"({"error": "unknown zelkf_secretsecretsecret"})"}};
    r = Drive(client.whitelist(token));
    EXPECT_EQ(r.type, ZelkResultType::rejected);
    EXPECT_EQ(r.message, "unknown zelkf_secret…");
    EXPECT_EQ(service.requests().size(), 5u);
    // Looks at the log of both calls together. "secretsecret" lies beyond the part of the token
    // that the label keeps, so a masked token passes and a full one fails.
    for (const auto& line : log.texts()) EXPECT_EQ(line.find("secretsecret"), std::string::npos) << line;
}

TEST_F(FirewallTest, BadAnswersEndAsErrors) {
    const ZelkToken token("zelkf_secretsecretsecret");
    // A poll of the answer, each poll one attempt; polled again while the service has not seen the
    // request, as on a starved machine the TLS handshake alone can spend the 5 s.
    auto pollSeen = [&](const FakeAnswer& a) {
        ZelkTokenResult r;
        bool seen = false;
        for (int i = 0; i < 5 && !seen; ++i) {
            // Taken before each poll, because the count runs over the whole test. It serves two
            // checks: a poll sends at most one request, and whether this one reached the service
            // at all.
            const size_t before = service.requests().size();
            answers = {a};
            r = Drive(client.poll(token));
            EXPECT_LE(service.requests().size(), before + 1);
            seen = service.requests().size() > before;
        }
        EXPECT_TRUE(seen);
        return r;
    };
    // poll: one attempt, given up after 5 s.
    QElapsedTimer clock;
    // Covers all the polls `pollSeen` makes, so only a lower bound can be checked. Even a single
    // poll has to last the full 5 s.
    clock.start();
    ZelkTokenResult r = pollSeen(FakeAnswer{.silent = true});
    EXPECT_GE(clock.elapsed(), 5000);
    EXPECT_EQ(r.type, ZelkResultType::error);
    EXPECT_EQ(r.message.value_or("").find("secretsecret"), std::string::npos);
    // An answer of a byte a second ends at the same time-out.
    r = pollSeen(FakeAnswer{.body = R"({"currentIp": "127.0.0.1", "whitelist": []})", .trickle = true});
    EXPECT_EQ(r.type, ZelkResultType::error);
    EXPECT_NE(r.message.value_or("").find("timed out"), std::string::npos) << r.message.value_or("");

    // One attempt with hardly any wait, so an answer that would otherwise be retried shows its
    // error at once.
    ZelkFirewallClient quick{transport, origins, {.retryStep = milliseconds(1), .attempts = 1}};
    // Each row fails at a different stage: 2 MiB of spaces goes over the body limit, the byte 0xff
    // is not valid UTF-8, and the redirect is reported as its status. The redirect is not
    // followed; otherwise the error would come from the connection to port 1 instead.
    const std::pair<FakeAnswer, std::string> bad[] = {
        {FakeAnswer{.body = std::string(2 << 20, ' ')}, "exceeds"},
        {FakeAnswer{.body = "{\"whitelist\": [\"\xff\"]}"}, "UTF-8"},
        {FakeAnswer{.status = 302, .body = "", .headers = {{"Location", "https://127.0.0.1:1/"}}}, "HTTP 302"},
    };
    for (const auto& [a, text] : bad) {
        answers = {a};
        r = Drive(quick.query(token));
        EXPECT_EQ(r.type, ZelkResultType::error) << text;
        EXPECT_NE(r.message.value_or("").find(text), std::string::npos) << r.message.value_or("");
    }
}

// A certificate the pinned store does not know is refused unless checking is off.
TEST_F(NetTest, UntrustedCertificatesFollowTheSetting) {
    // A second CA whose certificate names the right address, so the host name matches and the
    // missing trust in its issuer is the only thing that can fail.
    auto other = tests::support::MakeTestPki("rsa", {"IP:127.0.0.1"});
    ASSERT_TRUE(other) << other.Err().Message();
    FakeService service([](const FakeRequest&) { return FakeAnswer{.body = "{}"}; }, other->certPem, other->keyPem);
    auto client = DorvaneHttpOverrides::createHttpClient({.trustedRootsPem = Pki().caPem});
    const std::string address = "https://127.0.0.1:" + std::to_string(service.port()) + "/";
    LogCapture log;
    // A try block instead of EXPECT_THROW, because the kind of the error matters as well: a
    // refused connection would also throw an `HttpError`.
    try {
        Drive(client->send({.address = address}));
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
    }
    // The client from above is used again, which shows that the setting is read for each request
    // and not fixed when the client is made.
    settings.checkCertificate = false;
    EXPECT_EQ(Drive(client->send({.address = address})).status, 200);
    int warned = 0;
    for (const auto& l : log.lines)
        warned += l.level == enums::LogLevel::warning && l.text.find("untrusted certificate for 127.0.0.1:") != std::string::npos;
    // Both sends must warn. Turning the check off lets the certificate through but does not
    // silence the warning. It is a lower bound, as one send may warn more than once.
    EXPECT_GE(warned, 2);
}

// ---- Through the real core ----

struct CoreTest : FirewallTest {
    // With logs on, the core's log lines arrive as events (for CoreClient::LoggedPort).
    void StartCore(const std::string& listeners, bool logs = false) {
        // The steps depend on their order. The core gets its home directory first, the config file
        // is written into it, logging starts before `setupConfig` so that the lines about bound
        // ports are not missed, and the listener starts last. An ASSERT in here only leaves this
        // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
        options.binary = ZV_CORE_BINARY;
        auto started = tests::support::CoreClient::Start(options);
        ASSERT_TRUE(started) << started.Err().Message();
        core = std::move(*started);
        ASSERT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);
        std::ofstream(home.Path() / "config.yaml")
            << "mixed-port: " << mixedPort << "\nmode: rule\nauthentication: [\"u:p\"]\n"
            << listeners << "rules:\n  - DOMAIN,localhost,DIRECT\n  - MATCH,REJECT\n";
        if (logs) {
            ASSERT_EQ(core->Result("startLog", nullptr), true);
        }
        // The core reports success with an empty text, and anything else is the error message.
        ASSERT_EQ(core->Result("setupConfig", nlohmann::json::object()), "") << core->Stderr();
        ASSERT_EQ(core->Result("startListener", nullptr), true);
    }
    // Declared before `core`, so it is destroyed after it: the process is gone before its home
    // directory is removed.
    tests::support::TempDir home;
    tests::support::CoreClient::Options options;
    std::unique_ptr<tests::support::CoreClient> core;
    int mixedPort = tests::support::FreePort();
};

std::string InboundOf(const ZelkDirectEndpoint& e) {
    return "listeners:\n  - {name: zelk-direct, type: http, listen: 127.0.0.1, port: " + std::to_string(e.port) +
           ", users: [{username: " + e.username + ", password: " + e.password + "}], proxy: DIRECT}\n";
}

TEST_F(CoreTest, FirewallRequestsGoThroughTheDirectInbound) {
    ZelkDirectListener listener;
    ZelkDirectEndpoint endpoint = listener.endpoint().get();
    // The core binds a port of its own: the one picked could be taken before the core binds it.
    endpoint.port = 0;
    ASSERT_NO_FATAL_FAILURE(StartCore(InboundOf(endpoint), true));
    const auto port =
        core->LoggedPort("HTTP[zelk-direct] proxy listening at: 127.0.0.1:", std::chrono::seconds(60));
    ASSERT_TRUE(port) << core->Stderr();
    ASSERT_EQ(core->Result("stopLog", nullptr), true);
    endpoint.port = *port;
    // The transport's callback reads this variable by reference each time it is asked for a route.
    // Changing it further down therefore acts as a change of route under a living transport.
    std::string route = zelkRouteOf(endpoint);
    auto viaCore = std::make_shared<ZelkDirectTransport>([&route] { return Fixed(route); }, origins);
    ZelkFirewallClient throughCore{viaCore, origins};

    // Held by the fake until the core has shown the connection.
    answers = {FakeAnswer{.body = R"({"currentIp": "127.0.0.1", "whitelist": ["127.0.0.1"]})", .hold = true}};
    auto pending = Start(throughCore.query(ZelkToken("zelkf_throughcore")));
    // Also stops waiting when the request has ended early, so a failure shows at once, and the
    // next check can print the request's own message.
    ASSERT_TRUE(SpinUntil([&] { return service.heldCount() == 1 || pending.done(); }));
    ASSERT_EQ(service.heldCount(), 1u) << (pending.done() ? pending.get().message.value_or("") : "");
    // Asked while the answer is held, because the core lists only connections that are open. The
    // inbound name and the single DIRECT chain show that the request entered through zelk-direct
    // and left without another proxy.
    const auto connections = core->Result("getConnections", nullptr);
    bool seen = false;
    for (const auto& c : connections["connections"])
        seen = seen || (c["metadata"]["inboundName"] == "zelk-direct" && c["chains"] == nlohmann::json::array({"DIRECT"}));
    EXPECT_TRUE(seen) << connections.dump();
    service.release();
    ASSERT_TRUE(SpinUntil([&] { return pending.done(); }));
    EXPECT_EQ(pending.get().type, ZelkResultType::applied) << pending.get().message.value_or("");

    // Mosk goes through the inbound too; a new route makes a new client.
    answers = {};
    EXPECT_EQ(Drive(throughCore.poll(ZelkToken("token_throughcore"))).type, ZelkResultType::applied);
    // Two requests over the same route share one client. Only the switch to DIRECT below makes a
    // second, so clients are kept for as long as their route stays the same.
    EXPECT_EQ(viaCore->clientsMade(), 1);
    route = "DIRECT";
    EXPECT_EQ(Drive(throughCore.poll(ZelkToken("token_throughcore"))).type, ZelkResultType::applied);
    EXPECT_EQ(viaCore->clientsMade(), 2);
}

TEST_F(CoreTest, TakenPortSendsZelkDirectAndFailsMosk) {
    ZelkDirectListener listener;
    const ZelkDirectEndpoint endpoint = listener.endpoint().get();
    // Another program holds the port before the core binds it, and drops what it accepts.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, static_cast<quint16>(endpoint.port)));
    // Several connections may be waiting when the signal comes, so the handler takes them until
    // the null that marks the end. Aborting resets each one at once, which makes the proxy fail
    // quickly instead of by a time-out.
    QObject::connect(&squatter, &QTcpServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* s = squatter.nextPendingConnection()) s->abort();
    });
    // The core has to start all the same: one inbound that cannot bind its port does not stop the
    // rest.
    ASSERT_NO_FATAL_FAILURE(StartCore(InboundOf(endpoint)));
    auto viaCore = std::make_shared<ZelkDirectTransport>([&] { return Fixed(zelkRouteOf(endpoint)); }, origins);
    ZelkFirewallClient throughCore{viaCore, origins, {.retryStep = milliseconds(1), .attempts = 1}};
    answers = {FakeAnswer{.body = R"({"currentIp": "127.0.0.1", "whitelist": ["127.0.0.1"]})"}};
    // The Zelk route carries the DIRECT fallback, so after the reset the request reaches the
    // service without the proxy and succeeds. The Mosk route below has none, and the same squatter
    // turns it into an error.
    EXPECT_EQ(Drive(throughCore.query(ZelkToken("zelkf_fallback"))).type, ZelkResultType::applied);
    answers = {};
    EXPECT_EQ(Drive(throughCore.poll(ZelkToken("token_nofallback"))).type, ZelkResultType::error);
}

TEST_F(CoreTest, SubscriptionFromNginxThroughTheMixedPortCarriesTheAppsAgent) {
    tests::support::TempDir root;
    std::ofstream(root.Path() / "sub.yaml") << "proxies: []\n";
    // The log format decides what `AccessLog` returns, so the text searched for below has to match
    // it: method, path, a bar and the user agent. The added server answers 204 on its own port;
    // the file itself is fetched from the one at `Port`.
    auto web = tests::support::Nginx::Start(root.Path(), "  log_format test '$request_method $uri|$http_user_agent';\n"
                                                         "  server {\n    listen 127.0.0.1:{port};\n    return 204;\n  }\n");
    ASSERT_TRUE(web) << web.Err().Message();
    ASSERT_NO_FATAL_FAILURE(StartCore(""));
    // Routes localhost to "PROXY u:p@localhost:" and the mixed port. The user and password are the
    // ones `StartCore` writes into the core's config.
    settings = RoutingSettings{.started = true, .mixedPort = mixedPort, .authentication = true, .user = "u", .password = "p"};
    Request request("1.2.3");
    // "localhost" takes the proxy rule, which has no direct fallback: an answer came through the core.
    const HttpResponse got =
        Drive(request.getFileResponseForUrl("http://localhost:" + std::to_string((*web)->Port()) + "/sub.yaml"));
    EXPECT_EQ(got.body, "proxies: []\n");
    // nginx writes its log line after the answer has gone out.
    EXPECT_TRUE(tests::Eventually(
        [&] { return (*web)->AccessLog().find("GET /sub.yaml|" + packageUserAgent("1.2.3")) != std::string::npos; }))
        << (*web)->AccessLog();
    // With the proxy stopped, the same address goes direct and no credentials are sent anywhere.
    settings.started = false;
    settings.password = "wrong";
    // The password is wrong by now, so a 200 can only come from a request that did not go through
    // the core.
    EXPECT_EQ(Drive(request.getFileResponseForUrl("http://localhost:" + std::to_string((*web)->Port()) + "/sub.yaml")).status,
              200);
}

TEST_F(NetTest, AnUntrustedNginxIsRefusedUnlessCheckingIsOff) {
    tests::support::TempDir root;
    std::ofstream(root.Path() / "sub.yaml") << "proxies: []\n";
    auto other = tests::support::MakeTestPki("rsa", {"IP:127.0.0.1"});
    ASSERT_TRUE(other) << other.Err().Message();
    auto web = tests::support::Nginx::Start(
        root.Path(), "  log_format test '$request_method $uri';\n  server {\n    listen 127.0.0.1:{port} ssl;\n"
                     "    ssl_certificate " + other->certPath.string() + ";\n    ssl_certificate_key " +
                         other->keyPath.string() + ";\n    root " + root.Path().string() + ";\n  }\n");
    ASSERT_TRUE(web) << web.Err().Message();
    // `Port2` is the port of the server block added above, the one that speaks TLS.
    const std::string address = "https://127.0.0.1:" + std::to_string((*web)->Port2()) + "/sub.yaml";
    Request request("1.2.3");
    LogCapture log;
    EXPECT_THROW(Drive(request.getFileResponseForUrl(address)), HttpError);
    EXPECT_TRUE(AnyLineHolds(log, "untrusted certificate for 127.0.0.1:" + std::to_string((*web)->Port2())));
    // The refusal happens in the TLS handshake, before the request is sent. No path, and no token
    // an address might carry, reaches a server that has not proved itself.
    EXPECT_EQ((*web)->AccessLog().find("GET /sub.yaml"), std::string::npos);
    settings.checkCertificate = false;
    // Remembers where the log stands, so that the loop below counts only warnings of the second
    // request. The first one has already logged the same text.
    const auto lines = log.texts().size();
    EXPECT_EQ(Drive(request.getFileResponseForUrl(address)).body, "proxies: []\n");
    bool warnedAgain = false;
    for (std::size_t i = lines; i < log.lines.size(); ++i)
        warnedAgain = warnedAgain || (log.lines[i].level == enums::LogLevel::warning &&
                                      log.lines[i].text.find("untrusted certificate for 127.0.0.1:") != std::string::npos);
    EXPECT_TRUE(warnedAgain);
    EXPECT_TRUE(tests::Eventually([&] { return (*web)->AccessLog().find("GET /sub.yaml") != std::string::npos; }));
}

TEST_F(CoreTest, AppRequestsTakeTheMixedPortWithCredentials) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(StartCore(""));
    // Echoes the user agent in the body, so the test reads from the answer what the service was
    // sent. A request without the header gives an empty body.
    FakeService plain([](const FakeRequest& r) { return FakeAnswer{.body = r.headers.count("user-agent") ? r.headers.at("user-agent") : ""}; });
    settings = RoutingSettings{.started = true, .mixedPort = mixedPort, .authentication = true, .user = "u", .password = "p"};
    auto client = DorvaneHttpOverrides::createHttpClient({.userAgent = [] { return packageUserAgent("1.2.3"); }});
    const std::string viaLocalhost = "http://localhost:" + std::to_string(plain.port()) + "/sub";
    const HttpResponse answer = Drive(client->send({.address = viaLocalhost}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "zelk-varnel/v1.2.3 compatible-client/1.0 Platform/windows");
    // The wrong password is refused by the core: the request did take the mixed port.
    settings.password = "wrong";
    // The refusal may surface in two ways, as an ordinary answer with status 407 or 403 or as a
    // proxy error, and both show that the core checked the password.
    try {
        const HttpResponse refused = Drive(client->send({.address = viaLocalhost}));
        EXPECT_TRUE(refused.status == 407 || refused.status == 403) << refused.status;
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::proxy) << e.what();
    }
    // 127.0.0.1 goes direct even with the wrong credentials.
    EXPECT_EQ(Drive(client->send({.address = "http://127.0.0.1:" + std::to_string(plain.port()) + "/"})).status, 200);
    // The body cap aborts a download.
    settings.password = "p";
    try {
        // The echoed agent is far longer than 4 bytes, so the cap is passed while the body is
        // still arriving. The request then fails as a whole, and no shortened body is handed out.
        Drive(client->send({.address = viaLocalhost, .maxBody = 4}));
        ADD_FAILURE() << "no cap";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tooLarge) << e.what();
    }
}

}  // namespace
}  // namespace app::common::net

namespace app::common::net {
namespace {

// ---- Requests: the exit-address check, downloads, probes, the local address ----

struct RequestTest : NetTest {
    // Starts seven fakes, one for each address in the default table, and lists them in the same
    // order, as the place in the list decides which keys are read from an answer. The handler
    // copies `i` but reads `answers[i]` when a request comes, so a test may still change the
    // answers after construction.
    RequestTest() {
        for (int i = 0; i < 7; ++i)
            fakes.push_back(std::make_unique<FakeService>([this, i](const FakeRequest&) { return answers[i]; }));
        for (auto& f : fakes) services.addresses.push_back("http://127.0.0.1:" + std::to_string(f->port()) + "/");
    }
    bool allReceived() const {
        for (const auto& f : fakes)
            if (f->requests().empty()) return false;
        return true;
    }
    std::vector<FakeAnswer> answers = std::vector<FakeAnswer>(7, FakeAnswer{.hold = true});
    std::vector<std::unique_ptr<FakeService>> fakes;
    // The inner braces start with an empty list in place of the default table, so no request can
    // leave for the public services. The constructor then fills it with the fakes' addresses.
    IpCheckServices services{{}};
};

TEST_F(RequestTest, FirstAnsweringServiceWinsAndTheRestAreAborted) {
    LogCapture log;
    Request request("1.0.0", services);
    // The last service of the seven is the one to answer, so the result cannot come from a loop
    // that merely takes the first in the list.
    answers[6] = FakeAnswer{.body = R"({"ip": "198.51.100.9", "country": "NL"})", .hold = true};
    CancelToken token;
    auto check = Start(request.checkIp(token));
    // Waits until all seven have been asked before letting one answer, which shows that the
    // services are queried side by side.
    ASSERT_TRUE(SpinUntil([&] { return allReceived(); }));
    EXPECT_FALSE(check.done());
    fakes[6]->release();
    ASSERT_TRUE(SpinUntil([&] { return check.done(); }));
    ASSERT_TRUE(check.get().data);
    EXPECT_EQ(check.get().data->ip, "198.51.100.9");
    EXPECT_EQ(check.get().data->countryCode, "NL");
    // `checkIp` itself cancels the token the caller passed in once it has a winner. A caller
    // should therefore give each check a token of its own and not share one with other work.
    EXPECT_TRUE(token.cancelled());
    // The six that lost must see their connections closed, so they are really aborted and not just
    // ignored. The closing reaches the fakes through the event loop, hence the wait.
    ASSERT_TRUE(SpinUntil([&] {
        for (int i = 0; i < 6; ++i)
            if (fakes[i]->closedCount() == 0) return false;
        return true;
    }));
}

TEST_F(RequestTest, AllFailingGivesNoDataOnlyAfterTheLast) {
    LogCapture log;
    Request request("1.0.0", services);
    // Fails in two ways by turns: the odd ones by status 500, the even ones by a 200 whose "ip" is
    // a number.
    for (int i = 0; i < 6; ++i) answers[i] = FakeAnswer{.status = i % 2 ? 500 : 200, .body = R"({"ip": 5})"};
    auto check = Start(request.checkIp(CancelToken()));
    // Six logged errors and one held request mean that only the last service is still open, the
    // moment at which the check must not have given up yet.
    ASSERT_TRUE(SpinUntil([&] {
        int errors = 0;
        for (const auto& l : log.texts()) errors += l.find("checkIp error") != std::string::npos;
        return errors == 6 && fakes[6]->heldCount() == 1;
    }));
    EXPECT_FALSE(check.done());
    answers[6].hold = false;
    fakes[6]->release();
    ASSERT_TRUE(SpinUntil([&] { return check.done(); }));
    // That no service gave an address is a success without data. The type `error` is kept for a
    // cancelled check, as the end of this test shows, so callers can tell the two apart.
    EXPECT_EQ(check.get().type, enums::ResultType::success);
    EXPECT_FALSE(check.get().data);

    CancelToken token;
    for (auto& a : answers) a = FakeAnswer{.hold = true};
    auto cancelled = Start(request.checkIp(token));
    ASSERT_TRUE(SpinUntil([&] { return allReceived(); }));
    token.cancel();
    ASSERT_TRUE(SpinUntil([&] { return cancelled.done(); }));
    EXPECT_EQ(cancelled.get().type, enums::ResultType::error);
    EXPECT_EQ(cancelled.get().message, "cancelled");
}

TEST(ServiceLists, AListFromTheEnvironmentReplacesTheTableOnlyWhenItFits) {
    const IpCheckServices defaults;
    // A list that is empty, or holds nothing but commas and spaces, counts as not given.
    EXPECT_EQ(ipCheckServicesFrom("").addresses, defaults.addresses);
    EXPECT_EQ(ipCheckServicesFrom(" , ,").addresses, defaults.addresses);
    // Spaces are trimmed and empty entries dropped. Fewer addresses than the table has are
    // allowed, since each is still matched by its place.
    EXPECT_EQ(ipCheckServicesFrom(" http://127.0.0.1:1/ ,,http://127.0.0.1:2/json").addresses,
              (std::vector<std::string>{"http://127.0.0.1:1/", "http://127.0.0.1:2/json"}));
    // An eighth would have no answer keys to read.
    EXPECT_EQ(ipCheckServicesFrom("a,b,c,d,e,f,g,h").addresses.size(), defaults.addresses.size());

    const IpQualityServices quality;
    // Stricter than the list above: each origin belongs to one source with its own path and
    // reading rules, so five or seven entries cannot be assigned and the defaults stay.
    EXPECT_EQ(ipQualityServicesFrom("a,b,c,d,e").origins, quality.origins);
    EXPECT_EQ(ipQualityServicesFrom("a,b,c,d,e,f,g").origins, quality.origins);
    EXPECT_EQ(ipQualityServicesFrom("a, b,c,d,e,f").origins, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(NetTest, DownloadsFailOutsideTwoHundreds) {
    LogCapture log;
    FakeService web([](const FakeRequest& r) {
        return r.target == "/ok" ? FakeAnswer{.body = "a: 1", .headers = {{"Content-Disposition", "attachment; filename=s.yaml"}}}
                                 : FakeAnswer{.status = 404, .body = "no"};
    });
    Request request("2.0.0");
    const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
    const HttpResponse ok = Drive(request.getFileResponseForUrl(base + "/ok"));
    EXPECT_EQ(ok.body, "a: 1");
    EXPECT_EQ(getFileNameForDisposition(ok.header("content-disposition")), "s.yaml");
    EXPECT_EQ(web.requests().back().headers.at("user-agent"), packageUserAgent("2.0.0"));
    EXPECT_THROW(Drive(request.getTextResponseForUrl(base + "/missing?token=secret")), HttpError);
    EXPECT_TRUE(AnyLineHolds(log, "getTextResponseForUrl error HTTP 404 from " + base));
    EXPECT_FALSE(AnyLineHolds(log, "secret"));
}

TEST_F(NetTest, ProbeMeasuresAnyAnswerAndGivesUpOnSilence) {
    // Status 500 on purpose: the probe measures how long an answer takes, whatever the answer
    // says.
    FakeService slow([](const FakeRequest&) { return FakeAnswer{.status = 500, .hold = true}; });
    FakeService silent([](const FakeRequest&) { return FakeAnswer{.silent = true}; });
    WebsiteProbe probe;
    auto measured = Start(probe.measure("http://127.0.0.1:" + std::to_string(slow.port()) + "/", "DIRECT"));
    auto gaveUp = Start(probe.measure("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "DIRECT"));
    ASSERT_TRUE(SpinUntil([&] { return slow.heldCount() == 1; }));
    EXPECT_EQ(probe.inProgress(), 2u);
    // The answer is held for these 120 ms while the loop keeps turning, which gives the measured
    // time a known lower bound.
    Spin(milliseconds(120));
    slow.release();
    ASSERT_TRUE(SpinUntil([&] { return measured.done() && gaveUp.done(); }));
    EXPECT_GE(measured.get(), 120);
    // -1 stands for "no answer" and cannot be mistaken for a time. Closing the probe gives the
    // same value further down.
    EXPECT_EQ(gaveUp.get(), -1);
    EXPECT_EQ(slow.requests().back().method, "HEAD");
    EXPECT_EQ(probe.inProgress(), 0u);

    // close aborts what runs.
    auto closed = Start(probe.measure("http://127.0.0.1:" + std::to_string(silent.port()) + "/", "DIRECT"));
    // The count includes the request of the first part, so 2 means the new one has arrived and
    // `close` really interrupts a running exchange.
    ASSERT_TRUE(SpinUntil([&] { return silent.requests().size() == 2; }));
    probe.close();
    ASSERT_TRUE(SpinUntil([&] { return closed.done(); }));
    EXPECT_EQ(closed.get(), -1);
}

// What the callers of aborted exchanges do at once (drop their client, start another exchange)
// happens inside closeAll; the clients serve again afterwards.
TEST_F(NetTest, CloseAllEndsEveryExchangeAndLeavesTheClientsUsable) {
    FakeService silent([](const FakeRequest&) { return FakeAnswer{.silent = true}; });
    FakeService answering([](const FakeRequest&) { return FakeAnswer{.body = "{}"}; });
    const std::string silentAt = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    auto kept = DorvaneHttpOverrides::createHttpClient();
    auto dropped = DorvaneHttpOverrides::createHttpClient();
    auto first = Start(kept->send(HttpRequest{.address = silentAt}));
    auto second = Start(dropped->send(HttpRequest{.address = silentAt}));
    ASSERT_TRUE(SpinUntil([&] { return silent.requests().size() == 2; }));
    // Filled from inside a callback during `closeAll`, so it has no value yet. The loop below
    // dereferences it, relying on the first exchange to have settled by then.
    std::optional<Deferred<HttpResponse>> startedMeanwhile;
    // These callbacks do the two things that change the set of clients and exchanges while
    // `closeAll` is going through it: one starts a new exchange on a client being closed, the
    // other destroys a client.
    first.onSettled(
        [&](std::exception_ptr) { startedMeanwhile = Start(kept->send(HttpRequest{.address = silentAt})); });
    second.onSettled([&](std::exception_ptr) { dropped.reset(); });

    // The event loop is not turned between this call and the checks, so all three exchanges, the
    // one started meanwhile included, must have ended by the time it returns.
    DorvaneHttpOverrides::closeAll();
    for (const auto* d : {&first, &second, &*startedMeanwhile}) {
        ASSERT_TRUE(d->done());
        try {
            d->get();
            ADD_FAILURE() << "answered";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::cancelled);
        }
    }
    EXPECT_FALSE(dropped);
    EXPECT_EQ(kept->managerCount(), 0u);
    // Still 2: the exchange started from the callback was cancelled before its request reached the
    // service.
    EXPECT_EQ(silent.requests().size(), 2u);

    const HttpResponse answer = Drive(
        kept->send(HttpRequest{.address = "http://127.0.0.1:" + std::to_string(answering.port()) + "/"}));
    EXPECT_EQ(answer.status, 200);
}

// A host's end while a client kept by a static has an exchange in flight, or only an idle connection:
// the exchange ends as cancelled, and no access manager's thread outlives the application object.
TEST(HttpClientExit, TheApplicationsEndClosesEveryClient) {
    TestApp();
    struct Case {
        const char* mode;
        const char* exchange;
    } cases[] = {{"held", "cancelled"}, {"idle", "answered"}};
    // Each mode runs in a process of its own, because the end of the application object is what is
    // being tested and this process still needs its own.
    for (const auto& c : cases) {
        QProcess host;
        auto env = QProcessEnvironment::systemEnvironment();
        // The host's static client is never freed.
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        host.setProcessEnvironment(env);
        // Puts both output streams into one text, so a failure message shows what the host wrote
        // in its order.
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.start(ZV_QUIT_HOST, {c.mode});
        ASSERT_TRUE(host.waitForFinished(60000)) << c.mode;
        const std::string out = host.readAll().toStdString();
        // The exit status catches a crash during shutdown, after the exchange has already been
        // reported; the exit code alone would not tell the two apart.
        EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << c.mode << "\n" << out;
        EXPECT_EQ(host.exitCode(), 0) << c.mode << "\n" << out;
        EXPECT_NE(out.find(std::string("exchange: ") + c.exchange + "\n"), std::string::npos)
            << c.mode << "\n"
            << out;
    }
}

TEST(LocalAddress, WifiAndIPv4ComeFirst) {
    // `listNetworkInterfaces` is a replaceable function shared by the whole process. It must be
    // put back below, which is why the loop uses EXPECT: an ASSERT would leave the test with the
    // fake listing in place.
    const auto saved = listNetworkInterfaces;
    using List = std::vector<NetworkInterface>;
    // The flag marks an IPv4 address. Wi-Fi wins even when listed second, and within it IPv4 comes
    // before IPv6. Without Wi-Fi, an IPv4 address of a later interface beats an IPv6 one listed
    // earlier. A Wi-Fi interface without addresses is passed over, and en0, listed first, goes
    // ahead of the one named "wifi".
    const std::pair<List, std::string> cases[] = {
        {{{"eth1", {{false, "2001:db8::1"}}}, {"Wi-Fi 2", {{false, "2001:db8::2"}, {true, "192.168.1.5"}}}}, "192.168.1.5"},
        {{{"eth1", {{false, "2001:db8::1"}}}, {"enp3s0", {{true, "10.0.0.2"}}}}, "10.0.0.2"},
        {{{"wlan0", {}}, {"enp3s0", {{false, "2001:db8::3"}}}}, "2001:db8::3"},
        {{{"en0", {{true, "10.1.1.1"}}}, {"wifi", {{true, "10.2.2.2"}}}}, "10.1.1.1"},
        {{}, ""},
    };
    for (const auto& [interfaces, want] : cases) {
        listNetworkInterfaces = [&interfaces](bool) { return interfaces; };
        EXPECT_EQ(getLocalIpAddress(), want);
    }
    listNetworkInterfaces = saved;
    // The platform's own listing leaves loopback out.
    for (const auto& i : listNetworkInterfaces(false))
        for (const auto& a : i.addresses) EXPECT_NE(a.text, "127.0.0.1");
}

// The platform's listing in a namespace of two interfaces (the ends of one veth pair, as this
// kernel may lack dummy devices): the Ethernet one, listed first, holds only IPv6, the Wi-Fi one
// IPv4; a namespace with loopback alone gives "".
TEST(LocalAddress, PlatformInterfacesInANamespace) {
    // Namespaces need support from the kernel and rights the user may lack, so the test is skipped
    // with the reason instead of failing.
    if (const std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    // The process id keeps the names apart when several test runs share a machine.
    const std::string prefix = "zvlocal" + std::to_string(::getpid());
    tests::netns::Namespace ns(prefix + "a"), empty(prefix + "b");
    ns.Ip({"link", "add", "enp9s0", "type", "veth", "peer", "name", "wlan0"});
    // Both ends of the pair have to be up, since a veth end has no carrier while its peer is down.
    ns.Ip({"link", "set", "enp9s0", "up"});
    ns.Ip({"link", "set", "wlan0", "up"});
    // "nodad" leaves out duplicate address detection. Without it the address would stay tentative
    // for a moment after being added, and the result would depend on timing.
    ns.Ip({"addr", "add", "2001:db8::5/64", "dev", "enp9s0", "nodad"});
    ns.Ip({"addr", "add", "192.168.77.2/24", "dev", "wlan0"});
    std::string inside, alone;
    ns.Run([&] { inside = getLocalIpAddress(); });
    empty.Run([&] { alone = getLocalIpAddress(); });
    EXPECT_EQ(inside, "192.168.77.2");
    EXPECT_EQ(alone, "");
}

}  // namespace
}  // namespace app::common::net

namespace app::common::net {
namespace {

using enums::IpQualitySource;
using enums::IpQualitySourceStatus;

// The default services' answers as they come, extra members and all, served at the default's path.
std::string PathOf(const std::string& address) {
    const auto host = address.find("://");
    const auto slash = address.find('/', host == std::string::npos ? 0 : host + 3);
    return slash == std::string::npos ? "/" : address.substr(slash);
}

TEST_F(RequestTest, EachDefaultServicesRecordedAnswerGivesTheAddress) {
    // In the order of the default table, since the row number picks both the fake that answers and
    // the default path it is asked at. A change of order in the table has to be made here as well.
    const char* recorded[7] = {
        R"({"ip": "203.0.113.7", "success": true, "type": "IPv4", "continent": "Europe", "country": "Netherlands",)"
        R"( "country_code": "NL", "city": "Amsterdam", "connection": {"asn": 64500, "org": "Example Net"}})",
        R"({"ip": "203.0.113.7", "country": "Netherlands", "cc": "NL"})",
        R"({"ip": "203.0.113.7", "network": "203.0.113.0/24", "version": "IPv4", "city": "Amsterdam",)"
        R"( "country": "NL", "country_name": "Netherlands", "country_code": "NL", "asn": "AS64500"})",
        R"({"ip": "203.0.113.7", "aso": "Example Net", "asn": 64500, "type": "hosting", "continent": "EU",)"
        R"( "cc": "NL", "country": "Netherlands", "city": "Amsterdam", "tz": "Europe/Amsterdam"})",
        R"({"status": "success", "country": "Netherlands", "countryCode": "NL", "regionName": "North Holland",)"
        R"( "isp": "Example Net", "as": "AS64500 Example Net", "query": "203.0.113.7"})",
        R"({"organization": "Example Net", "city": "Amsterdam", "asn": 64500, "country": "Netherlands",)"
        R"( "ip": "203.0.113.7", "continent_code": "EU", "country_code": "NL"})",
        R"({"ip": "203.0.113.7", "city": "Amsterdam", "region": "North Holland", "country": "NL",)"
        R"( "org": "AS64500 Example Net", "timezone": "Europe/Amsterdam"})",
    };
    const IpCheckServices defaults;
    ASSERT_EQ(defaults.addresses.size(), 7u);
    for (std::size_t row = 0; row < 7; ++row) {
        IpCheckServices local{{}};
        for (std::size_t i = 0; i < 7; ++i) {
            // Only the service under test answers; the other six hold theirs. The address can then
            // come from no other, and a reading that fails shows as a task that does not end.
            answers[i] = i == row ? FakeAnswer{.body = recorded[row]} : FakeAnswer{.hold = true};
            // Keeps the default's path and query and replaces only the host, so the target checked
            // below is the one the real service would be asked for.
            local.addresses.push_back("http://127.0.0.1:" + std::to_string(fakes[i]->port()) +
                                      PathOf(defaults.addresses[i]));
        }
        LogCapture log;
        Request request("1.0.0", local);
        const auto check = Drive(request.checkIp(CancelToken()));
        ASSERT_TRUE(check.data) << "service " << row + 1;
        EXPECT_EQ(check.data->ip, "203.0.113.7") << "service " << row + 1;
        EXPECT_EQ(check.data->countryCode, "NL") << "service " << row + 1;
        ASSERT_FALSE(fakes[row]->requests().empty());
        EXPECT_EQ(fakes[row]->requests().back().target, PathOf(defaults.addresses[row]));
        EXPECT_EQ(defaults.addresses[row].find("example."), std::string::npos) << defaults.addresses[row];
    }
}

TEST(IpQualityAnswers, EachSourceIsReadByItsOwnRules) {
    const std::string ip = "198.51.100.4";
    struct Case {
        IpQualitySource source;
        const char* answer;
        // When set, the answer must give no quality and exactly this status, and the last two
        // members are ignored. When empty, the answer must be read successfully.
        std::optional<IpQualitySourceStatus> failure;
        bool inferred;
        enums::IpType type;
    } cases[] = {
        {IpQualitySource::addressEcho, R"({"ip": "198.51.100.5", "type": "hosting"})", IpQualitySourceStatus::ipMismatch, false, {}},
        {IpQualitySource::addressEcho, R"({"ip": "198.51.100.4", "type": "isp", "asn": "AS64500 Example"})", {}, false, enums::IpType::residential},
        {IpQualitySource::ispLookup, R"({"status": "success", "isp": "Net"})", {}, true, enums::IpType::residential},
        {IpQualitySource::ispLookup, R"({"status": "fail", "hosting": true})", IpQualitySourceStatus::failed, false, {}},
        {IpQualitySource::ispLookup, R"({"status": "success", "mobile": true, "hosting": "yes"})", {}, false, enums::IpType::mobile},
        {IpQualitySource::riskLookup, R"({"risk": {"is_datacenter": true}, "isp": 5})", {}, false, enums::IpType::hosting},
        {IpQualitySource::privacyLookup, R"({"company": {"type": "Hosting"}, "asn": {"type": "x"}})", IpQualitySourceStatus::noType, false, {}},
        {IpQualitySource::privacyLookup, R"({"company": {}, "asn": {"type": "education"}, "privacy": {"is_hosting": true}})", {}, false, enums::IpType::hosting},
        {IpQualitySource::detectionLookup, R"({"status": "denied"})", IpQualitySourceStatus::rateLimited, false, {}},
        {IpQualitySource::detectionLookup, R"({"status": "ok", "198.51.100.4": {"network": {"type": "Wireless"}}})", {}, false, enums::IpType::mobile},
        {IpQualitySource::companyLookup, R"({"company": {"type": "isp"}, "is_mobile": true})", {}, false, enums::IpType::mobile},
        {IpQualitySource::companyLookup, R"({"asn": {"org": "Org"}})", IpQualitySourceStatus::noType, false, {}},
    };
    for (const auto& c : cases) {
        // Among the rules shown: an echoed address other than the one asked for is refused even
        // though a type is present; flags outrank type names, as `is_mobile` does over "isp"; a
        // flag that is not a boolean, "hosting": "yes", is ignored. An ISP name without any flag
        // gives only an inferred residential.
        const auto a = parseIpQuality(c.source, ip, Json::parse(c.answer));
        if (c.failure) {
            EXPECT_FALSE(a.quality) << c.answer;
            EXPECT_EQ(a.status, *c.failure) << c.answer;
            continue;
        }
        ASSERT_TRUE(a.quality) << c.answer;
        EXPECT_EQ(a.inferred, c.inferred) << c.answer;
        EXPECT_EQ(a.quality->type, c.type) << c.answer;
    }
    // Takes the number out of "AS64500 Example". It refers to the second row by its index, so a
    // row inserted ahead of that one would shift it.
    EXPECT_EQ(parseIpQuality(IpQualitySource::addressEcho, ip, Json::parse(cases[1].answer)).quality->asn, 64500);
}

struct IpQualityTest : NetTest {
    // One fake per source, in the order of the sources' indexes, so `fakes[i]`, `answers[i]` and
    // `origins[i]` belong to the same source throughout.
    IpQualityTest() {
        for (int i = 0; i < 6; ++i)
            fakes.push_back(std::make_unique<FakeService>([this, i](const FakeRequest&) { return answers[i]; }));
        for (auto& f : fakes) options.services.origins.push_back("http://127.0.0.1:" + std::to_string(f->port()));
        options.clock = &clock;
        options.queryTimeout = seconds(120);  // held answers wait for the test, not for a time-out
    }
    std::size_t asked(int source) const { return fakes[source]->requests().size(); }
    std::vector<FakeAnswer> answers = std::vector<FakeAnswer>(6, FakeAnswer{.hold = true});
    std::vector<std::unique_ptr<FakeService>> fakes;
    // The waves run on this clock, so no further wave starts by time until a test advances it. It
    // is declared before `options`, which points to it, and before `client`, and so outlives both.
    FakeClock clock;
    // The empty inner braces leave out the default origins; the constructor adds the fakes
    // instead. With the defaults kept, the first six entries would still be the public services.
    IpQualityLookupOptions options{.services = {{}}};
    std::unique_ptr<HttpClient> client = DorvaneHttpOverrides::createHttpClient();
};

TEST_F(IpQualityTest, WavesFollowTheClockAndADefinitiveAnswerEndsThem) {
    answers[5] = FakeAnswer{.body = R"({"company": {"type": "business", "name": "Co"}, "asn": {"asn": 64500}})",
                            .hold = true};
    CancelToken token;
    auto lookup = Start(lookupIpQuality(*client, "127.0.0.1", token, options));
    // The first wave asks sources 0, 1 and 2 at once. With everything held, each later wave waits
    // for its second: 3 after the first, 5 after the second and 4 only after the third, so the
    // waves do not follow the index order.
    ASSERT_TRUE(SpinUntil([&] { return asked(0) && asked(1) && asked(2); }));
    EXPECT_EQ(asked(3), 0u);
    clock.advance(seconds(1));
    ASSERT_TRUE(SpinUntil([&] { return asked(3) == 1; }));
    EXPECT_EQ(asked(5), 0u);
    clock.advance(seconds(1));
    ASSERT_TRUE(SpinUntil([&] { return asked(5) == 1; }));
    EXPECT_EQ(asked(4), 0u);
    clock.advance(seconds(1));
    ASSERT_TRUE(SpinUntil([&] { return asked(4) == 1; }));
    // The fields are named in the request, and the reading rules can use only what is asked for
    // here. A new field has to be added in both places.
    EXPECT_EQ(fakes[1]->requests()[0].target, "/json/127.0.0.1?fields=status,isp,org,as,mobile,proxy,hosting");
    EXPECT_EQ(fakes[4]->requests()[0].target, "/v3/127.0.0.1");

    fakes[5]->release();
    ASSERT_TRUE(SpinUntil([&] { return lookup.done(); }));
    EXPECT_EQ(lookup.get().source, IpQualitySource::companyLookup);
    EXPECT_EQ(lookup.get().organization, "Co");
    // As with the exit-address check, the winner cancels the caller's own token, which is what
    // ends the requests still held by the other fakes.
    EXPECT_TRUE(token.cancelled());
}

TEST_F(IpQualityTest, EachDefaultSourcesRecordedAnswerSettlesTheLookup) {
    const std::string ip = "203.0.113.7";
    // In the order of the source indexes. All six describe the same network, each in its own
    // shape: the number comes as 64500, "AS64500" or "AS64500 Example Net", and the type as a name
    // or as a flag. That is why one set of expectations serves for all.
    const char* recorded[6] = {
        R"({"ip": "203.0.113.7", "aso": "Example Net", "asn": 64500, "type": "hosting", "continent": "EU",)"
        R"( "cc": "NL", "country": "Netherlands", "city": "Amsterdam"})",
        R"({"status": "success", "isp": "Example Net", "org": "Example Net", "as": "AS64500 Example Net",)"
        R"( "mobile": false, "proxy": false, "hosting": true})",
        R"({"ip": "203.0.113.7", "isp": {"asn": "AS64500", "org": "Example Net", "isp": "Example Net"},)"
        R"( "location": {"country": "Netherlands", "country_code": "NL"}, "risk": {"is_mobile": false,)"
        R"( "is_vpn": false, "is_tor": false, "is_proxy": false, "is_datacenter": true, "risk_score": 0}})",
        R"({"ip": "203.0.113.7", "country": "Netherlands", "asn": {"asn": "AS64500", "route": "203.0.113.0/24",)"
        R"( "name": "Example Net", "type": "hosting"}, "privacy": {"is_abuser": false, "is_anonymous": false,)"
        R"( "is_hosting": true, "is_proxy": false, "is_tor": false, "is_vpn": false},)"
        R"( "company": {"name": "Example Net", "domain": "example.net", "type": "hosting"}})",
        R"({"status": "ok", "203.0.113.7": {"network": {"asn": "AS64500", "range": "203.0.113.0/24",)"
        R"( "provider": "Example Net", "organisation": "Example Net", "type": "Hosting"},)"
        R"( "detections": {"proxy": false, "vpn": false, "tor": false, "hosting": true, "risk": 0}}, "query_time": 5})",
        R"({"ip": "203.0.113.7", "is_bogon": false, "is_mobile": false, "is_datacenter": true, "is_tor": false,)"
        R"( "is_proxy": false, "is_vpn": false, "is_abuser": false, "company": {"name": "Example Net",)"
        R"( "type": "hosting"}, "asn": {"asn": 64500, "org": "Example Net", "type": "hosting"}})",
    };
    const IpQualityServices defaults;
    ASSERT_EQ(defaults.origins.size(), 6u);
    for (int s = 0; s < 6; ++s) {
        // Relies on the enum values running from 0 to 5 in the order of the origins.
        const auto source = enums::IpQualitySource(static_cast<enums::IpQualitySource::Value>(s));
        for (int i = 0; i < 6; ++i)
            answers[i] = i == s ? FakeAnswer{.body = recorded[s]} : FakeAnswer{.status = 500};
        // Everything else fails at once, so the waves move on without the clock.
        const auto found = Drive(lookupIpQuality(*client, ip, CancelToken(), options));
        EXPECT_EQ(found.source, source) << s;
        EXPECT_EQ(found.type, enums::IpType::hosting) << s;
        EXPECT_EQ(found.organization, "Example Net") << s;
        EXPECT_EQ(found.asn, 64500) << s;
        ASSERT_FALSE(fakes[s]->requests().empty());
        const std::string address = defaults.addressOf(source, ip);
        // Cuts the default origin off the full address, which leaves the path and query, and
        // compares that with what the fake was asked for. The lookup and `addressOf` must
        // therefore agree for each source.
        EXPECT_EQ(fakes[s]->requests().back().target, address.substr(defaults.origins[s].size())) << s;
        EXPECT_EQ(defaults.origins[s].find("example."), std::string::npos) << defaults.origins[s];
    }
}

TEST_F(IpQualityTest, FailuresMoveOnAtOnceAndAreListedInOrder) {
    // Every source fails, the later ones first: the failure lists them in index order.
    answers = {FakeAnswer{.status = 500}, FakeAnswer{.status = 429}, FakeAnswer{.body = "[1]"},
               FakeAnswer{.body = R"({"company": {}})"}, FakeAnswer{.body = R"({"status": "denied"})"},
               FakeAnswer{.body = "not json"}};
    try {
        Drive(lookupIpQuality(*client, "127.0.0.1", CancelToken(), options));
        ADD_FAILURE() << "no failure";
    } catch (const IpQualityLookupException& e) {
        std::vector<std::pair<int, IpQualitySourceStatus>> got;
        // Turns each source into its index, so the comparison shows plain numbers and the order
        // can be read off directly.
        for (const auto& [s, st] : e.failures()) got.emplace_back(static_cast<int>(IndexOf(s)), st);
        // A status of 429 and a "denied" both count as rate-limited. A 500, a body that is not
        // JSON and a JSON list in place of an object are plain failures, and a readable answer
        // that names no type gives `noType`.
        EXPECT_EQ(got, (std::vector<std::pair<int, IpQualitySourceStatus>>{
                           {0, IpQualitySourceStatus::failed}, {1, IpQualitySourceStatus::rateLimited},
                           {2, IpQualitySourceStatus::failed}, {3, IpQualitySourceStatus::noType},
                           {4, IpQualitySourceStatus::rateLimited}, {5, IpQualitySourceStatus::failed}}));
    }
    // The clock was never advanced, so the waves moved on through failures alone. No timer for a
    // next wave may stay behind on a clock that can outlive the lookup.
    EXPECT_EQ(clock.pending(), 0u);

    // A lone guess is the result once everything else has failed.
    answers[1] = FakeAnswer{.body = R"({"status": "success", "org": "Home"})"};
    // Only source 1 was changed, so the other five still fail. It names an organisation but sets
    // no flag, which makes it a guess: residential and inferred. The lookup returns it rather than
    // throwing, as the exception is for the case in which not even a guess was found.
    const auto guess = Drive(lookupIpQuality(*client, "127.0.0.1", CancelToken(), options));
    EXPECT_EQ(guess.source, IpQualitySource::ispLookup);
    EXPECT_EQ(guess.type, enums::IpType::residential);
    EXPECT_EQ(guess.organization, "Home");
}

}  // namespace
}  // namespace app::common::net
