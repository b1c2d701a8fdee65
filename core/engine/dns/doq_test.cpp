// DNS over QUIC against a front of the test's own on the core's QUIC wrapper with dnsmasq answering
// behind it (no Debian resolver speaks DoQ), and that front answering badly, staying silent or
// going away.

#include "core/engine/dns/doq.h"

#include <gtest/gtest.h>

#include <future>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/test_env.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/doq/doq_front.h"
#include "tests/support/ports.h"

namespace core::dns {
namespace {

using runtime::RunSync;
using testenv::Ask;
using testenv::Bg;
using testenv::Query;
using testenv::Show;

Task<std::string> AskOn(dnsClientPtr client, uint16_t id) {
    Msg q = Query("b.example.", dnsmsg::TypeA);
    q.Id = id;
    co_return Show(co_await client->ExchangeContext(Bg(), q));
}

class DoQ : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!tests::dns::Unsupported().empty()) return;
        auto pki = tests::support::MakeTestPki("ec", {"DNS:doq.test", "IP:127.0.0.1"});
        ASSERT_TRUE(pki) << pki.Err().Message();
        pki_ = new tests::support::TestPki(std::move(*pki));
        ASSERT_FALSE(ca::AddCertificate(pki_->caPem));
        dnsmasq_ = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1", "--address=/b.example/10.0.0.2"})
                       .release();
        ASSERT_TRUE(dnsmasq_);
    }
    static void TearDownTestSuite() {
        delete dnsmasq_;
        delete pki_;
        dnsmasq_ = nullptr;
        pki_ = nullptr;
        ca::ResetCertificate();
    }
    void SetUp() override {
        if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(dnsmasq_);
        auto f = tests::doq::Front::Start(*pki_, dnsmasq_->Addr());
        ASSERT_TRUE(f) << f.Err().Message();
        front_ = std::move(*f);
        addr_ = "127.0.0.1:" + std::to_string(front_->Port());
    }
    dnsClientPtr Client(std::map<std::string, std::string> params = {}) {
        return newDoQ(addr_, nullptr, params, nullptr, "");
    }

    static inline tests::support::TestPki* pki_ = nullptr;
    static inline tests::dns::Dnsmasq* dnsmasq_ = nullptr;
    std::unique_ptr<tests::doq::Front> front_;
    std::string addr_;
};

// Queries from every loop share one connection, each offered only "doq", each with id 0 on the wire
// and the caller's id in its answer; the nameserver list builds the same client for "quic".
TEST_F(DoQ, SharesOneConnectionWithIdZeroOnTheWire) {
    auto client = Client();
    EXPECT_EQ(client->Address(), addr_);
    EXPECT_EQ(Show(Ask(client, "a.example.", 0xBEEF)), "id=48879 10.0.0.1");
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 20; ++i) {
        auto& loop = runtime::LoopAt(size_t(i) % runtime::LoopCount());
        answers.push_back(boost::asio::co_spawn(runtime::LoopExecutor(loop), AskOn(client, uint16_t(100 + i)),
                                                boost::asio::use_future));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i].get(), "id=" + std::to_string(100 + i) + " 10.0.0.2");
    tests::doq::Seen seen = front_->Snapshot();
    EXPECT_EQ(seen.connections, 1u);
    EXPECT_EQ(seen.alpns, std::vector<std::string>{"doq"});
    ASSERT_EQ(seen.ids.size(), 21u);
    for (uint16_t id : seen.ids) EXPECT_EQ(id, 0);

    auto listed = transform({testenv::Server(addr_, "quic")}, nullptr);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(Show(Ask(listed[0], "a.example.", 11)), "id=11 10.0.0.1");
}

// The front's local answers (the benchmark's like-for-like server) come from its own records for
// their names; other names still reach dnsmasq.
TEST_F(DoQ, FrontAnswersItsOwnNamesAndPassesTheRest) {
    front_->SetLocal("a.example.", {10, 9, 9, 9});
    front_->SetAnswer(tests::doq::Answer::Local);
    auto client = Client();
    const std::pair<const char*, const char*> cases[] = {{"a.example.", "id=7 10.9.9.9"},
                                                         {"b.example.", "id=7 10.0.0.2"}};
    for (const auto& [name, want] : cases) EXPECT_EQ(Show(Ask(client, name, 7)), want) << name;
}

// A bad answer fails its query and ends the connection: the next query opens another.
TEST_F(DoQ, BadAnswersFailAndReplaceTheConnection) {
    struct Case {
        tests::doq::Answer answer;
        std::string error;
    };
    const Case cases[] = {
        {tests::doq::Answer::Empty, "received empty response from " + addr_},
        {tests::doq::Answer::Garbage, "unpacking response from " + addr_ + ": "},
    };
    auto client = Client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        front_->SetAnswer(tests::doq::Answer::Forward);
        ASSERT_EQ(Show(Ask(client, "a.example.", 1)), "id=1 10.0.0.1");
        const size_t connections = front_->Snapshot().connections;
        front_->SetAnswer(c.answer);
        Result<Msg> bad = Ask(client, "a.example.", 2);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.Err().Message().rfind(c.error, 0), 0u) << bad.Err().Message();
        front_->SetAnswer(tests::doq::Answer::Forward);
        EXPECT_EQ(Show(Ask(client, "a.example.", 3)), "id=3 10.0.0.1");
        EXPECT_EQ(front_->Snapshot().connections, connections + 1);
    }
}

// A server that goes away closes its connections with code 0: the next query fails on the old one,
// is retried on a new one and answers without the caller seeing the failure.
TEST_F(DoQ, RetriesOnANewConnectionAfterTheServerRestarts) {
    auto client = Client();
    ASSERT_EQ(Show(Ask(client, "a.example.", 1)), "id=1 10.0.0.1");
    ASSERT_FALSE(front_->Restart());
    EXPECT_EQ(Show(Ask(client, "b.example.", 2)), "id=2 10.0.0.2");
    EXPECT_EQ(front_->Snapshot().connections, 2u);
}

// A caller who gives up gets the stream's deadline at once, without a retry; the connection is
// closed, and the next query opens a new one.
TEST_F(DoQ, CallerGivingUpEndsTheQueryAndTheConnection) {
    auto client = Client();
    ASSERT_EQ(Show(Ask(client, "a.example.", 1)), "id=1 10.0.0.1");
    front_->SetAnswer(tests::doq::Answer::Silent);
    Result<Msg> r = Ask(client, "a.example.", 2, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message().rfind("reading response length from " + addr_, 0), 0u) << r.Err().Message();
    EXPECT_EQ(front_->Snapshot().ids.size(), 2u);
    front_->SetAnswer(tests::doq::Answer::Forward);
    EXPECT_EQ(Show(Ask(client, "a.example.", 3)), "id=3 10.0.0.1");
    EXPECT_EQ(front_->Snapshot().connections, 2u);
}

// What cannot be sent fails before any connection is opened; a certificate is checked as the
// parameters say.
TEST_F(DoQ, RefusesBeforeDialingAndChecksTheCertificate) {
    Msg big = Query("a.example.", dnsmsg::TypeA);
    for (int i = 0; i < 3000; ++i) big.Extra.push_back(testenv::A("a.example.", "10.0.0.1", 60));
    auto client = Client();
    Result<Msg> r = RunSync([&]() -> Task<Result<Msg>> { co_return co_await client->ExchangeContext(Bg(), big); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(), "failed to pack DNS message for DoQ: dns: message too large");
    EXPECT_EQ(front_->Snapshot().connections, 0u);

    auto other = tests::support::MakeTestPki("ec", {"DNS:doq.test"});
    ASSERT_TRUE(other) << other.Err().Message();
    ASSERT_FALSE(ca::AddCertificate(other->caPem));
    auto named = tests::doq::Front::Start(*other, dnsmasq_->Addr());
    ASSERT_TRUE(named) << named.Err().Message();
    const std::string addr = "127.0.0.1:" + std::to_string((*named)->Port());
    struct Case {
        std::map<std::string, std::string> params;
        bool ok;
    };
    const Case cases[] = {
        {{}, false},
        {{{"name-cert-verify", "doq.test"}}, true},
        {{{"name-cert-verify", "other.test"}}, false},
        {{{"skip-cert-verify", "true"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.empty() ? "defaults" : c.params.begin()->first + "=" + c.params.begin()->second);
        Result<Msg> got = Ask(newDoQ(addr, nullptr, c.params, nullptr, ""), "a.example.", 4);
        if (c.ok) {
            EXPECT_EQ(Show(got), "id=4 10.0.0.1");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.Err().Message().rfind("opening quic connection to " + addr, 0), 0u)
                << got.Err().Message();
        }
    }
}

}  // namespace
}  // namespace core::dns
