/*
 * Checks the trackers and the manager together: a scripted connection is wrapped by NewTCPTracker,
 * bytes are moved through the wrapper, and the effect is read from the manager's totals, rates and
 * table and from the tracker's own record. Most tests make a manager without a ticker and call
 * Tick themselves, so rates change at known points and no test has to wait. The last test builds
 * records by hand and compares the two JSON writers.
 */
#include "core/engine/tunnel/statistic/statistic.h"

#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/runtime/task.h"

namespace core::statistic {
namespace {

using net::IoResult;

// A proxied stream whose reads give a fixed answer and whose writes take everything.
class scriptedConn final : public constant::Conn {
  public:
    explicit scriptedConn(constant::Chain chain) : chain_(std::move(chain)) {}
    // Leaves the buffer untouched; what matters to the tests is the byte count and the error
    // reported.
    runtime::Task<IoResult> Read(std::span<uint8_t>) override { co_return readResult; }
    runtime::Task<IoResult> Write(std::span<const uint8_t> p) override { co_return IoResult{p.size(), {}}; }
    runtime::Task<Error> ReadBuffer(buf::Buffer&) override { co_return Error(); }
    runtime::Task<Error> WriteBuffer(buf::Buffer&) override { co_return Error(); }
    Error Close() override {
        // A count and not a flag, so that a repeated close can be seen.
        ++closed;
        return {};
    }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    void AppendToChains(const constant::ProxyAdapter&) override {}
    // The tracker's proxied test depends on the chain given here.
    constant::Chain Chains() const override { return chain_; }
    constant::Chain ProviderChains() const override { return {}; }
    std::string RemoteDestination() const override { return "203.0.113.7"; }

    IoResult readResult{0, errors::ErrEOF};
    int closed = 0;

  private:
    constant::Chain chain_;
};

constant::MetadataPtr Meta() {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 443;
    return m;
}

// Returns the raw connection, for scripting and inspection, and its wrapper. The table holds
// trackers weakly, so the caller must keep the wrapper for the tracker to stay listed. The rule is
// null, and up stands for bytes written before the wrapping.
std::pair<std::shared_ptr<scriptedConn>, constant::ConnPtr> Track(Manager& m, constant::Chain chain,
                                                                  bool push = true, int64_t up = 0) {
    auto raw = std::make_shared<scriptedConn>(std::move(chain));
    return {raw, NewTCPTracker(raw, m, Meta(), nullptr, up, 0, push)};
}

// The buffer is local, which works because RunSync returns after the write has finished.
void WriteN(const constant::ConnPtr& c, size_t n) {
    std::vector<uint8_t> b(n);
    runtime::RunSync([&]() -> runtime::Task<void> { (void)co_await c->Write(b); });
}

// The first name decides, and it must match exactly: {"DIRECT", "Group"} is unproxied, while
// {"ss", "DIRECT"}, "direct" and an empty chain count as proxied.
TEST(Tracker, OnlyAChainStartingWithDirectIsUnproxied) {
    struct Case {
        constant::Chain chain;
        bool proxied;
    } cases[] = {
        {{"DIRECT"}, false}, {{"DIRECT", "Group"}, false}, {{"direct"}, true}, {{"DIRECT1"}, true},
        {{}, true},          {{"ss", "DIRECT"}, true},
    };
    for (const Case& c : cases) {
        // A new manager for each case, so the totals start from 0.
        Manager m;
        auto [raw, t] = Track(m, c.chain);
        WriteN(t, 10);
        EXPECT_EQ(m.TotalTraffic(false).first, 10);
        EXPECT_EQ(m.TotalTraffic(true).first, c.proxied ? 10 : 0) << constant::Chain(c.chain).String();
    }
}

TEST(Tracker, CountsBytesThatComeWithAnError) {
    Manager m;
    auto [raw, t] = Track(m, {"ss"});
    // A read can deliver data and the end of the stream at once; the 5 bytes must be counted
    // before the error is passed on.
    raw->readResult = IoResult{5, errors::ErrEOF};
    std::vector<uint8_t> b(16);
    IoResult r = runtime::RunSync([&]() -> runtime::Task<IoResult> { co_return co_await t->Read(b); });
    EXPECT_EQ(r.n, 5u);
    EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
    EXPECT_EQ(m.Total().second, 5);
    EXPECT_EQ(AsTracker(t)->Info()->DownloadTotal.load(), 5);
}

TEST(Tracker, UnpushedTrackerIsListedButLeavesTheTotalsAlone) {
    Manager m;
    std::vector<std::string> hooked;
    // The hook is global and refers to locals of this test, so it has to be removed before they go
    // out of scope.
    SetJoinHook([&](const TrackerPtr& t) {
        // The hook runs before the tracker enters the table.
        EXPECT_EQ(m.Get(t->ID()), nullptr);
        hooked.push_back(t->ID());
    });
    // push is false: the tracker joins the table and counts 7 bytes in its own record, but the
    // manager's totals stay at 0.
    auto [raw, t] = Track(m, {"ss"}, false);
    SetJoinHook(nullptr);
    WriteN(t, 7);
    TrackerPtr tr = AsTracker(t);
    // Equality with a list of one id also shows that the hook ran exactly once.
    ASSERT_EQ(hooked, std::vector<std::string>{tr->ID()});
    EXPECT_EQ(m.Get(tr->ID()), tr);
    EXPECT_EQ(tr->Info()->UploadTotal.load(), 7);
    EXPECT_EQ(m.Total(), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(m.Snapshot().Connections.size(), 1u);
}

TEST(Tracker, InitialUploadReachesTotalsAndTheNextRate) {
    Manager m;
    auto [raw, t] = Track(m, {"ss"}, true, 100);
    EXPECT_EQ(m.Total().first, 100);
    // The 100 bytes are in the total at once, but the rate stays 0 until a tick moves them over.
    EXPECT_EQ(m.Now().first, 0);
    m.Tick();
    EXPECT_EQ(m.Now().first, 100);
    EXPECT_EQ(m.NowTraffic(true).first, 100);
    // The rate holds until the next tick, then drops to 0 without traffic.
    EXPECT_EQ(m.Now().first, 100);
    m.Tick();
    EXPECT_EQ(m.Now().first, 0);

    Manager m2;
    // A negative start value is kept in the tracker's record but does not reach the manager's
    // total.
    auto [raw2, t2] = Track(m2, {"ss"}, true, -3);
    EXPECT_EQ(m2.Total().first, 0);
    EXPECT_EQ(AsTracker(t2)->Info()->UploadTotal.load(), -3);
}

TEST(Tracker, ResetClearsRatesAtOnce) {
    Manager m;
    auto [raw, t] = Track(m, {"ss"});
    WriteN(t, 50);
    // Moves the 50 bytes into the rate, so the reset has something to clear there as well as in
    // the totals.
    m.Tick();
    ASSERT_EQ(m.Now().first, 50);
    m.ResetStatistic();
    EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(m.TotalTraffic(true), std::make_pair(int64_t{0}, int64_t{0}));
    WriteN(t, 4);
    m.Tick();
    // 4 and not 54: the reset left nothing of the earlier write for this tick.
    EXPECT_EQ(m.Now().first, 4);
    // The connection's own total is not reset.
    EXPECT_EQ(AsTracker(t)->Info()->UploadTotal.load(), 54);
}

TEST(Tracker, CloseLeavesTheTableAndClosesTheConnection) {
    Manager m;
    auto [raw, t] = Track(m, {"ss"});
    std::string id = AsTracker(t)->ID();
    ASSERT_NE(m.Get(id), nullptr);
    // Close returns an error object, so false means that it succeeded.
    EXPECT_FALSE(t->Close());
    EXPECT_EQ(m.Get(id), nullptr);
    EXPECT_EQ(raw->closed, 1);
    (void)t->Close();
    // A second close is passed on to the connection too; the tracker does not swallow it.
    EXPECT_EQ(raw->closed, 2);

    // Closing every connection from inside Range, as the close-all does.
    for (int i = 0; i < 20; ++i) Track(m, {"ss"});
    m.Range([](const TrackerPtr& tr) {
        (void)tr->Close();
        return true;
    });
    EXPECT_EQ(m.Count(), 0);
}

TEST(Tracker, OnlyTheIdsOwnTextFindsIt) {
    Manager m;
    auto [raw, t] = Track(m, {"ss"});
    const std::string id = AsTracker(t)->ID();
    // Together with the braced form below, these spell the same id in other ways. Get must refuse
    // them, as it compares the id's own text with the input.
    std::string upper = id, bare;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char c : id) {
        if (c != '-') bare += c;
    }
    const struct {
        std::string text;
        bool found;
    } cases[] = {{id, true},  {upper, false}, {bare, false}, {"{" + id + "}", false},
                 {"", false}, {"x", false}};
    for (const auto& c : cases) EXPECT_EQ(m.Get(c.text) != nullptr, c.found) << c.text;
}

TEST(Tracker, JsonHasTheKeysInOrder) {
    Manager m;
    // The figure is 0 because nothing has called Memory() yet, and Snapshot doesn't measure it.
    EXPECT_EQ(m.Snapshot().Memory, 0u);
    auto [raw, t] = Track(m, {"DIRECT"});
    WriteN(t, 3);
    nlohmann::ordered_json j;
    to_json(j, AsTracker(t)->Info());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                              "providerChains", "rule", "rulePayload"}));
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    // With the groups 8-4-4-4-12, index 14 is the first character of the third group (8 + 1 + 4 +
    // 1), which holds the UUID version; random ids have 4 there.
    EXPECT_EQ(j["id"].get<std::string>()[14], '4');
    EXPECT_TRUE(j["upload"].is_number());
    EXPECT_EQ(j["upload"], 3);
    EXPECT_EQ(j["download"], 0);
    // The tracker was made with a null rule, which gives empty strings and not null.
    EXPECT_EQ(j["rule"], "");
    EXPECT_EQ(j["rulePayload"], "");
    // The scripted connection reports an empty provider chain, and the tracker records that as
    // none.
    EXPECT_TRUE(j["providerChains"].is_null());
    // Comes from the scripted connection's RemoteDestination(); Meta() does not set it.
    EXPECT_EQ(j["metadata"]["remoteDestination"], "203.0.113.7");
    EXPECT_EQ(j["chains"], nlohmann::ordered_json::array({"DIRECT"}));

    nlohmann::ordered_json s;
    to_json(s, m.Snapshot());
    EXPECT_EQ(s.begin().key(), "downloadTotal");
    EXPECT_EQ(s["connections"].size(), 1u);
    (void)t->Close();
    to_json(s, m.Snapshot());
    // With its last connection closed the list is an empty array, not null.
    EXPECT_EQ(s["connections"], nlohmann::ordered_json::array());
    EXPECT_GT(m.Memory(), 0u);
}

// The listing's writer must give exactly the text of the document form, for every kind of value.
TEST(Tracker, WrittenJsonEqualsTheDocumentForm) {
    // Renders the document form as text, which serves as the expected value.
    auto text = [](const Snapshot& s) {
        nlohmann::ordered_json j;
        to_json(j, s);
        return *gofmt::MarshalJSON(j);
    };
    auto info = [](constant::MetadataPtr md) {
        auto i = std::make_shared<TrackerInfo>();
        // The id is random, but both writers read it from the same record, so the comparison still
        // holds.
        i->UUID = utils::NewUUIDV4();
        i->Metadata = std::move(md);
        // Leaves a fraction of .123456789 s, so both forms have to write nine digits after the
        // second.
        i->Start = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1734480000123456789));
        return i;
    };
    auto full = std::make_shared<constant::Metadata>();
    full->NetWork = constant::NetWork::UDP;
    full->SrcIP = *netip::ParseAddr("192.0.2.1");
    full->DstIP = *netip::ParseAddr("2001:db8::1");
    full->InIP = *netip::ParseAddr("127.0.0.1");
    full->SrcPort = 50000;
    full->DstPort = 53;
    // A list that is present but empty, next to one whose text contains characters special in
    // HTML.
    full->SrcGeoIP = std::make_shared<const std::vector<std::string>>();
    full->DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"us", "<&>"});
    // Mixes a quote, a backslash, a newline, a control byte and 0xff, which is never valid in
    // UTF-8, so the escaping rules of both writers are put to the test.
    full->Host = "a\"b\\c\n\x01\xff\xe2\x80\xa8.example";
    full->Process = "\xe4\xb8\xad\xe6\x96\x87";
    // The largest 32-bit unsigned value; written through a signed 32-bit type it would come out as
    // -1.
    full->Uid = 4294967295u;
    full->DSCP = 46;
    full->SpecialRules = "</script>";

    Snapshot empty;
    Snapshot listed;
    // The limits of the number types: a negative total, the largest signed one, and a memory
    // figure that doesn't fit a signed 64-bit integer.
    listed.DownloadTotal = -1;
    listed.UploadTotal = INT64_MAX;
    listed.Memory = UINT64_MAX;
    auto rich = info(full);
    rich->UploadTotal = 7;
    rich->Chain = constant::Chain({"ss", "Group \"x\""});
    rich->ProviderChain = constant::Chain({"", "sub"});
    rich->Rule = "RuleSet";
    rich->RulePayload = "&payload";
    auto bare = info(nullptr);
    // Set but empty, so it must give []; the third record leaves it unset and must give null.
    bare->ProviderChain = constant::Chain();
    // The null pointer at the end must appear as null within the list.
    listed.Connections = {rich, bare, info(Meta()), nullptr};

    for (const Snapshot* s : {&empty, &listed}) {
        // Text already in the string must survive, which shows that the writer appends and does
        // not overwrite.
        std::string out = "kept";
        AppendJSON(out, *s);
        EXPECT_EQ(out, "kept" + text(*s));
    }
}

}  // namespace
}  // namespace core::statistic
