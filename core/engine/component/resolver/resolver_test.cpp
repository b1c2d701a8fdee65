/*
 * Drives the lookups, relays, IP4P conversion, DNS blacklist and hosts tables of the resolver
 * package against in-memory fakes, a loopback connection and a temporary hosts file. A fake
 * resolver or service goes into a process-wide slot or is passed as an argument, the call under
 * test runs to its end inside RunSync, and its result is flattened into strings, counters or a
 * small struct that the test body compares. Slots and switches outlive a single test, so the
 * fixtures, or the last lines of a test, put them back. Time in the hosts file test comes from a
 * replaced clock, so nothing there waits.
 */
#include "core/engine/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/hosts/hosts.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"

namespace core::resolver {
namespace {

using runtime::RunSync;

netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

// Answers every name with fixed lists and counts the calls.
class FakeResolver final : public Resolver {
  public:
    FakeResolver(bool usable, Addrs ips) : usable_(usable), ips_(std::move(ips)) {}
    void ClearCache() override { cleared++; }
    Task<Result<dnsmsg::Msg>> ExchangeContext(ContextPtr, const dnsmsg::Msg&) override {
        co_return ErrIPNotFound;
    }
    // Hands back usable_ unnegated, following the reversed meaning of the interface: a fake built
    // with false is the one that lookups pass over.
    bool Invalid() const override { return usable_; }
    Task<Result<Addrs>> LookupIP(ContextPtr, std::string) override {
        calls++;
        co_return ips_;
    }
    Task<Result<Addrs>> LookupIPv4(ContextPtr, std::string) override {
        calls++;
        co_return pick(true);
    }
    Task<Result<Addrs>> LookupIPv6(ContextPtr, std::string) override {
        calls++;
        co_return pick(false);
    }
    void ResetConnection() override { resets++; }
    Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string) override {
        co_return std::vector<uint8_t>{1, 2};
    }
    // Raised inside tasks and read by the test body once RunSync has returned.
    std::atomic<int> calls{0}, cleared{0}, resets{0};

  private:
    Addrs pick(bool v4) const {
        Addrs out;
        for (const auto& ip : ips_) {
            if (ip.Unmap().Is4() == v4) out.push_back(ip);
        }
        return out;
    }
    bool usable_;
    Addrs ips_;
};

// Selects the facade function that Lookup calls: a whole list (All, V4, V6) or one picked address,
// with IPv4 (Pick) or IPv6 (Pick6) preferred.
enum class Kind { All, V4, V6, Pick, Pick6 };

// Runs one lookup and turns either outcome into text: the addresses joined by single spaces, or
// the error's message. This lets one expected string in a case table stand for success and failure
// alike. The lambda captures the parameters by reference, which holds because RunSync hands back
// the finished result before this function returns.
std::string Lookup(Kind kind, std::string host, ResolverPtr r) {
    return RunSync([&]() -> Task<std::string> {
        auto ctx = runtime::Context::Background();
        auto show = [](const Result<Addrs>& got) {
            if (!got) return got.Err().Message();
            std::string out;
            for (const auto& ip : *got) out += (out.empty() ? "" : " ") + ip.String();
            return out;
        };
        if (kind == Kind::Pick || kind == Kind::Pick6) {
            Result<netip::Addr> one;
            if (kind == Kind::Pick) {
                one = co_await ResolveIPWithResolver(ctx, host, r);
            } else {
                one = co_await ResolveIPPrefer6WithResolver(ctx, host, r);
            }
            co_return one ? one->String() : one.Err().Message();
        }
        Result<Addrs> got;
        if (kind == Kind::V4) {
            got = co_await LookupIPv4WithResolver(ctx, host, r);
        } else if (kind == Kind::V6) {
            got = co_await LookupIPv6WithResolver(ctx, host, r);
        } else {
            got = co_await LookupIPWithResolver(ctx, host, r);
        }
        co_return show(got);
    });
}

// Builds a hosts table from names and their raw values, where one value can be an alias. Insert
// returns an Error, so false means the entry was taken.
std::shared_ptr<const Hosts> Table(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
    auto h = std::make_shared<Hosts>();
    for (auto& [k, v] : entries) {
        auto value = NewHostValue(v);
        EXPECT_TRUE(value) << k;
        EXPECT_FALSE(h->Insert(k, *value)) << k;
    }
    return h;
}

class Facade : public ::testing::Test {
  protected:
    void SetUp() override { SetSystemResolver(system); }
    // The slots and switches are shared by the whole process, so each one changed by a Facade test
    // goes back here, or the next test would see it. IPv6 is set to refused because that is the
    // state before any configuration.
    void TearDown() override {
        SetDisableIPv6(true);
        SetDefaultHosts(nullptr);
        SetDefaultService(nullptr);
        SetDefaultResolver(nullptr);
        SetUseSystemHosts(false);
        SetSystemResolver(nullptr);
        runtime::Shutdown();
    }
    std::shared_ptr<FakeResolver> system =
        std::make_shared<FakeResolver>(true, Addrs{IP("192.0.2.53"), IP("2001:db8::53")});
};

TEST_F(Facade, LiteralsHostsAndTheIPv6Switch) {
    SetDefaultHosts(
        Table({{"v6only.example", {"2001:db8::7"}}, {"both.example", {"10.0.0.7", "2001:db8::7"}}}));
    struct Case {
        bool ipv6Off;
        Kind kind;
        const char* host;
        const char* want;
    };
    // The switch acts differently by kind. With IPv6 off, V6 is refused before the hosts table
    // counts, even for v6only.example, while All still returns that table entry, 2001:db8::7. An
    // IPv6 literal under All fails with "ip version error" instead of "ipv6 disabled".
    const Case cases[] = {
        {false, Kind::V4, "::ffff:1.2.3.4", "1.2.3.4"},
        {false, Kind::V4, "2001:db8::1", "ip version error"},
        {false, Kind::V6, "1.2.3.4", "ip version error"},
        {false, Kind::V6, "2001:db8::1", "2001:db8::1"},
        {false, Kind::All, "::ffff:1.2.3.4", "1.2.3.4"},
        {true, Kind::V6, "2001:db8::1", "ipv6 disabled"},
        {true, Kind::V6, "v6only.example", "ipv6 disabled"},
        {true, Kind::All, "2001:db8::1", "ip version error"},
        {true, Kind::All, "v6only.example", "2001:db8::7"},
        {true, Kind::Pick, "v6only.example", "2001:db8::7"},
        {false, Kind::V4, "both.example", "10.0.0.7"},
        {false, Kind::V4, "v6only.example", "192.0.2.53"},  // no IPv4 there: on to the resolver
        {false, Kind::Pick, "both.example", "10.0.0.7"},
        {false, Kind::Pick6, "both.example", "2001:db8::7"},
    };
    // The null resolver leaves only the hosts table, the literal check and the system resolver to
    // answer. The switch is set anew for each case, so the cases don't depend on their order.
    for (const Case& c : cases) {
        SetDisableIPv6(c.ipv6Off);
        EXPECT_EQ(Lookup(c.kind, c.host, nullptr), c.want) << c.host;
    }
}

TEST_F(Facade, UsableResolverFirstAndPicking) {
    SetDisableIPv6(false);
    auto usable = std::make_shared<FakeResolver>(true, Addrs{IP("2001:db8::1"), IP("10.0.0.1")});
    EXPECT_EQ(Lookup(Kind::All, "example.test", usable), "2001:db8::1 10.0.0.1");
    // An IP literal goes to a usable resolver unchanged.
    EXPECT_EQ(Lookup(Kind::All, "1.2.3.4", usable), "2001:db8::1 10.0.0.1");
    // The pick is random, so one round proves little. A pick that ignored the family would choose
    // correctly half the time, and would pass all eight rounds of one kind with a chance of 1 in
    // 256.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(Lookup(Kind::Pick, "example.test", usable), "10.0.0.1");
        EXPECT_EQ(Lookup(Kind::Pick6, "example.test", usable), "2001:db8::1");
    }
    // A resolver without nameservers is passed over for the system's.
    auto unusable = std::make_shared<FakeResolver>(false, Addrs{IP("10.9.9.9")});
    EXPECT_EQ(Lookup(Kind::V4, "example.test", unusable), "192.0.2.53");
    // The right address alone would not show that the unusable resolver was left alone; the zero
    // count does.
    EXPECT_EQ(unusable->calls, 0);
    // An empty answer is "couldn't find ip: host" and still matches the sentinel.
    auto empty = std::make_shared<FakeResolver>(true, Addrs{IP("2001:db8::1")});
    // The fake holds only an IPv6 address, so its LookupIPv4 succeeds with an empty list. The
    // error therefore comes from the picking step, not from the resolver.
    Result<netip::Addr> got = RunSync([&]() -> Task<Result<netip::Addr>> {
        co_return co_await ResolveIPv4WithResolver(runtime::Context::Background(), "none.example", empty);
    });
    EXPECT_EQ(got.Err().Message(), "couldn't find ip: none.example");
    EXPECT_TRUE(errors::Is(got.Err(), ErrIPNotFound));
}

TEST_F(Facade, ClearCacheAndResetReachTheResolvers) {
    auto main = std::make_shared<FakeResolver>(true, Addrs{});
    SetDefaultResolver(main);
    // Both calls only start tasks and return. The yields give those tasks their turn before
    // RunSync ends; without them the counters could still be zero when they are checked.
    RunSync([]() -> Task<void> {
        ClearCache();
        ResetConnection();
        co_await runtime::Yield();
        co_await runtime::Yield();
    });
    EXPECT_EQ(main->cleared, 1);
    EXPECT_EQ(main->resets, 1);
    EXPECT_EQ(system->cleared, 1);
    EXPECT_EQ(system->resets, 1);
}

// Answers with n A records, or fails.
class FakeService final : public Service {
  public:
    explicit FakeService(int answers) : answers_(answers) {}
    Task<Result<dnsmsg::Msg>> ServeMsg(ContextPtr, const dnsmsg::Msg& m) override {
        // A negative count stands for a service that fails; zero would be a valid reply without
        // records.
        if (answers_ < 0) co_return errors::New("down");
        dnsmsg::Msg r;
        r.Rcode = dnsmsg::RcodeNameError;
        for (int i = 0; i < answers_; i++) {
            r.Answer.push_back(dnsmsg::NewA({m.Question[0].Name, dnsmsg::TypeA, dnsmsg::ClassINET, 60},
                                            netip::Addr::From4({10, 0, uint8_t(i >> 8), uint8_t(i)})));
        }
        co_return r;
    }

  private:
    int answers_;
};

// Without a value for edns the query has no EDNS record, which makes the relay fall back to the
// 512-byte limit whenever a cap is asked for.
std::vector<uint8_t> Query(const std::string& name, std::optional<uint16_t> edns) {
    dnsmsg::Msg q;
    q.SetQuestion(name, dnsmsg::TypeA);
    if (edns) q.SetEdns0(*edns, false);
    return *q.Pack();
}

struct Relayed {
    Error err;
    dnsmsg::Msg msg;
    size_t size = 0;
    bool inTarget = false;
};

// Everything that depends on target is worked out inside the coroutine, because Bytes may point
// into that local buffer and would dangle after it ends. Comparing the data pointers tells whether
// the reply was packed in place; a reply that doesn't unpack ends up in err.
Relayed Relay(const std::vector<uint8_t>& packet, size_t targetSize, int limit) {
    return RunSync([&]() -> Task<Relayed> {
        std::vector<uint8_t> target(targetSize);
        Result<PacketReply> r =
            co_await relayDnsPacket(runtime::Context::Background(), packet, target, limit);
        Relayed out;
        if (!r) {
            out.err = r.Err();
            co_return out;
        }
        out.size = r->Bytes.size();
        out.inTarget = r->Bytes.data() == target.data();
        out.err = out.msg.Unpack(r->Bytes);
        co_return out;
    });
}

TEST_F(Facade, RelayDnsPacketTruncatesAsAsked) {
    SetDefaultService(std::make_shared<FakeService>(300));
    struct Case {
        std::optional<uint16_t> edns;
        int limit;
        size_t atMost;
        bool truncated;
    };
    // The 300 records need at least 16 bytes each, 4800 in all, so both capped cases must
    // truncate. Without EDNS the cap is min(2048, 512) = 512, with 4096 it is min(2048, 4096) =
    // 2048, and a limit of 0 means no cap.
    const Case cases[] = {
        {std::nullopt, 2048, 512, true},
        {4096, 2048, 2048, true},
        {std::nullopt, 0, 65535, false},
    };
    for (const Case& c : cases) {
        Relayed r = Relay(Query("big.example.", c.edns), 65535, c.limit);
        ASSERT_FALSE(r.err) << r.err.Message();
        EXPECT_LE(r.size, c.atMost);
        EXPECT_EQ(r.msg.Truncated, c.truncated);
        EXPECT_EQ(r.msg.Rcode, dnsmsg::RcodeNameError);  // the service's own code is kept
        EXPECT_TRUE(r.inTarget);
    }
    // A reply larger than the target comes back in memory of its own.
    Relayed big = Relay(Query("big.example.", std::nullopt), 100, 0);
    ASSERT_FALSE(big.err);
    EXPECT_FALSE(big.inTarget);
    EXPECT_EQ(big.msg.Answer.size(), 300u);
    // A malformed packet is the parse error; a failing or missing service a server failure.
    EXPECT_TRUE(Relay({1, 2, 3}, 512, 0).err);
    // The second entry is a null pointer, which empties the slot. In both cases the relay itself
    // succeeds and the failure travels in the reply's code.
    for (ServicePtr s : {ServicePtr(std::make_shared<FakeService>(-1)), ServicePtr()}) {
        SetDefaultService(s);
        auto q = Query("x.example.", std::nullopt);
        Relayed r = Relay(q, 512, 2048);
        ASSERT_FALSE(r.err);
        EXPECT_EQ(r.msg.Rcode, dnsmsg::RcodeServerFailure);
        // The failure reply still has to repeat the request's id and question, since a client
        // matches replies to its queries by them.
        EXPECT_EQ(r.msg.Id, *dnsmsg::PeekId(q));
        ASSERT_EQ(r.msg.Question.size(), 1u);
        EXPECT_EQ(r.msg.Question[0].Name, "x.example.");
    }
}

TEST_F(Facade, RelayDnsConnFramesAndEnds) {
    SetDefaultService(std::make_shared<FakeService>(1));
    struct Case {
        std::vector<uint8_t> input;
        int replies;
        bool err;
    };
    std::vector<uint8_t> two;
    for (const char* name : {"a.example.", "b.example."}) {
        auto q = Query(name, std::nullopt);
        // The length goes high byte first, as DNS over a stream requires; a query of 300 bytes
        // would get the prefix 1, 44.
        two.push_back(uint8_t(q.size() >> 8));
        two.push_back(uint8_t(q.size()));
        two.insert(two.end(), q.begin(), q.end());
    }
    const Case cases[] = {
        {two, 2, false},
        {{0x40, 0x01}, 0, false},  // 16385: over the limit, closed quietly
        {{0, 0}, 0, true},         // an empty message: the parse error
    };
    for (const Case& c : cases) {
        auto [client, server] = tests::ConnectPair();
        struct Out {
            Error err;
            std::vector<std::string> names;
        };
        Out out = RunSync([&]() -> Task<Out> {
            Out o;
            co_await client->Write(c.input);
            // Ends the input so that the relay finds the end of the stream after the last message
            // instead of waiting for its read timeout. The replies can still come back, as only
            // the writing half is closed.
            client->CloseWrite();
            o.err = co_await RelayDnsConn(runtime::Context::Background(), server, std::chrono::seconds(10));
            uint8_t buf[4096];
            std::vector<uint8_t> got;
            for (;;) {
                // Reading stops at the first error, which arrives because the relay has closed its
                // end. Collecting all bytes first keeps the parsing below independent of how the
                // stream was cut into reads.
                net::IoResult r = co_await client->Read(buf);
                if (r.err) break;
                got.insert(got.end(), buf, buf + r.n);
            }
            // Walks the frames: two length bytes, then n bytes of message, so the next frame
            // starts at pos + 2 + n.
            for (size_t pos = 0; pos + 2 <= got.size();) {
                size_t n = got[pos] << 8 | got[pos + 1];
                dnsmsg::Msg m;
                if (m.Unpack(std::span<const uint8_t>(got).subspan(pos + 2, n))) break;
                o.names.push_back(m.Question[0].Name);
                pos += 2 + n;
            }
            co_return o;
        });
        EXPECT_EQ(bool(out.err), c.err) << out.err.Message();
        ASSERT_EQ(out.names.size(), size_t(c.replies));
        if (c.replies == 2) {
            EXPECT_EQ(out.names, (std::vector<std::string>{"a.example.", "b.example."}));
        }
        client->Close();
    }
}

TEST(IP4P, Conversion) {
    struct Case {
        const char* addr;
        bool on;
        const char* wantAddr;
        const char* wantPort;
    };
    // In 2001::1f90:c0a8:101 the bytes 10-11 are 0x1f90 = 8080, and the last four, c0 a8 01 01,
    // are 192.168.1.1. 2001:db8::1 shares only the first 16 bits with the prefix, so it keeps its
    // address and port.
    const Case cases[] = {
        {"2001::1f90:c0a8:101", true, "192.168.1.1", "8080"},
        {"2001::1f90:c0a8:101", false, "2001::1f90:c0a8:101", "443"},
        {"2001:db8::1", true, "2001:db8::1", "443"},
        {"192.168.1.1", true, "192.168.1.1", "443"},
    };
    for (const Case& c : cases) {
        SetEnableIP4P(c.on);
        auto [ip, port] = LookupIP4P(IP(c.addr), "443");
        EXPECT_EQ(ip.String(), c.wantAddr) << c.addr;
        EXPECT_EQ(port, c.wantPort) << c.addr;
    }
    auto [invalid, port] = LookupIP4P(netip::Addr(), "1");
    EXPECT_FALSE(invalid.IsValid());
    // No fixture resets this process-wide switch, so the test does it itself.
    SetEnableIP4P(false);
}

TEST(SystemDnsBlacklist, AddAskRemove) {
    AddSystemDnsBlacklist({"198.18.0.2"});
    // One listed address among several is enough for a match.
    EXPECT_TRUE(IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
    RemoveSystemDnsBlacklist({"198.18.0.2"});
    EXPECT_FALSE(IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
}

TEST(HostValues, Make) {
    EXPECT_EQ(NewHostValue({"1.2.3.4"})->IPs, (Addrs{IP("1.2.3.4")}));
    auto alias = NewHostValue({"site.example."});
    ASSERT_TRUE(alias);
    EXPECT_TRUE(alias->IsDomain);
    // The trailing dot is dropped, so an alias written fully qualified has the same text as one
    // without it.
    EXPECT_EQ(alias->Domain, "site.example");
    EXPECT_EQ(alias->RandIP().Err().Message(), "value type is error");
    EXPECT_EQ(NewHostValue({"localhost"}).Err().Message(), "invalid domain");
    EXPECT_EQ(NewHostValue({}).Err().Message(), "value is empty");
    // Addresses and a name can't be mixed in one value: it is either a list of addresses or a
    // single alias.
    EXPECT_TRUE(NewHostValue({"1.2.3.4", "site.example"}).Err());
    EXPECT_EQ(NewHostValue({"::ffff:10.0.0.1"})->IPs, (Addrs{IP("10.0.0.1")}));
}

class HostsSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before a lookup can read the file.
        std::ofstream(file) << "10.1.1.1 Host.Example a.example\n10.1.1.9 c.example\n";
        hosts::detail::SetPath(file.string());
        SetUseSystemHosts(true);
    }
    void TearDown() override {
        hosts::detail::SetPath("/etc/hosts");
        SetUseSystemHosts(false);
    }
    tests::support::TempDir dir;
    // Must stay declared after dir: members are initialized in order, and this path is built from
    // dir.
    std::filesystem::path file = dir.Path() / "hosts";
};

TEST_F(HostsSearch, AliasesAndTheSystemFile) {
    auto t = Table({{"a.example", {"b.example"}},
                    {"b.example", {"10.0.0.1"}},
                    {"broken.example", {"c.example"}},
                    {"+.loop.example", {"x.loop.example"}}});
    struct Case {
        const char* name;
        bool alias;
        bool found;
        const char* value;  // the first address or the alias target
    };
    // With alias set, the search stops at the entry itself and reports found only if that is an
    // alias, so b.example returns its address with false. Without it, aliases are followed to
    // addresses; when a chain breaks or loops, the last alias comes back with false.
    const Case cases[] = {
        {"a.example", false, true, "10.0.0.1"},
        {"a.example", true, true, "b.example"},
        {"b.example", true, false, "10.0.0.1"},
        // The alias target has no entry; the system file, which knows c.example, is not asked.
        {"broken.example", false, false, "c.example"},
        {"x.loop.example", false, false, "x.loop.example"},  // leads back into itself: ends, not found
        {"host.example", false, true, "10.1.1.1"},           // only the system file knows it
        {"host.example", true, false, ""},
    };
    for (const Case& c : cases) {
        auto [value, found] = t->Search(c.name, c.alias);
        EXPECT_EQ(found, c.found) << c.name;
        std::string text;
        if (value) text = value->IsDomain ? value->Domain : value->IPs[0].String();
        EXPECT_EQ(text, c.value) << c.name;
    }
    SetUseSystemHosts(false);
    EXPECT_FALSE(t->Search("host.example", false).second);
}

TEST_F(HostsSearch, SystemFileLookupAndRefresh) {
    std::ofstream(file) << "10.1.1.1 Host.Example a.example b.example # comment\n"
                           "10.1.1.2 a.example\n"
                           "127.0.0.1 localhost\n"
                           "fe80::1%lo zoned.example\n"
                           "not-an-ip x.example\n"
                           "10.1.1.3\n";
    hosts::detail::SetPath(file.string());
    auto now = std::chrono::steady_clock::now();
    // The clock reads the local variable by reference, so moving now moves the time seen by the
    // lookups. It has to be taken out again before the test returns, or later lookups would read a
    // dead variable.
    hosts::detail::SetNow([&] { return now; });
    using V = std::vector<std::string>;
    EXPECT_EQ(hosts::LookupStaticHost("host.example"), V{"10.1.1.1"});
    EXPECT_EQ(hosts::LookupStaticHost("HOST.EXAMPLE"), V{"10.1.1.1"});
    EXPECT_EQ(hosts::LookupStaticHost("host.example."), V{"10.1.1.1"});
    // Addresses from several lines for one name are joined in file order.
    EXPECT_EQ(hosts::LookupStaticHost("a.example"), (V{"10.1.1.1", "10.1.1.2"}));
    EXPECT_EQ(hosts::LookupStaticHost("b.example"), V{"10.1.1.1"});
    EXPECT_EQ(hosts::LookupStaticHost("localhost"), V{"127.0.0.1"});
    EXPECT_EQ(hosts::LookupStaticHost("zoned.example"), V{"fe80::1%lo"});
    EXPECT_TRUE(hosts::LookupStaticHost("x.example").empty());
    // Within 5 s a change of the same size and time is not seen; a longer file is.
    auto mtime = std::filesystem::last_write_time(file);
    std::string same = "10.1.1.4 Host.Example a.example b.example # comment\n";
    {
        // Opening for both reading and writing avoids truncation, so only the first line is
        // overwritten, with text of equal length. The block closes the stream first; a later flush
        // would change the modification time that is put back next.
        std::fstream f(file, std::ios::in | std::ios::out);
        f.write(same.data(), same.size());
    }
    std::filesystem::last_write_time(file, mtime);
    EXPECT_EQ(hosts::LookupStaticHost("host.example"), V{"10.1.1.1"});
    now += std::chrono::seconds(6);
    EXPECT_EQ(hosts::LookupStaticHost("host.example"), V{"10.1.1.1"});  // size and time still equal
    std::ofstream(file, std::ios::app) << "10.1.1.5 new.example\n";
    // The previous lookup looked at the file at this same clock reading, so the appended line
    // stays unseen until the clock moves on.
    EXPECT_TRUE(hosts::LookupStaticHost("new.example").empty());  // not looked at within 5 s
    now += std::chrono::seconds(6);
    EXPECT_EQ(hosts::LookupStaticHost("new.example"), V{"10.1.1.5"});
    EXPECT_EQ(hosts::LookupStaticHost("host.example"), V{"10.1.1.4"});
    std::filesystem::remove(file);
    now += std::chrono::seconds(6);
    // Once the interval has passed, a removed file yields no addresses; the old entries are not
    // kept.
    EXPECT_TRUE(hosts::LookupStaticHost("host.example").empty());
    hosts::detail::SetNow(nullptr);
}

}  // namespace
}  // namespace core::resolver
