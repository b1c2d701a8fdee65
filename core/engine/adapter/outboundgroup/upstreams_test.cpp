// Groups parsed as the configuration does, over real proxy servers (microsocks through the SOCKS5
// outbound, ss-server through the Shadowsocks outbound) and REJECT, carrying connections to a local
// server that answers with the process id of whichever upstream reached it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/adapter/parser.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/profile/profile.h"
#include "platform/tcptable/tcptable.h"
#include "tests/support/microsocks.h"
#include "tests/support/peer.h"
#include "tests/support/proxies/proxy_table.h"

namespace core::adapter::outboundgroup {
namespace realupstreams {
namespace {

using namespace std::chrono_literals;
using tests::support::PortPeer;

template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// The destination of every test connection and the groups' test URL. A connection is answered
// with "pid:" and the id of the process that owns its other end; a HEAD request (a health check)
// with 204, after the delay set for that process.
class WhoServer {
  public:
    WhoServer() : s_(std::make_shared<State>()) {
        auto ln = net::ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
        if (!ln.Ok()) throw std::runtime_error("listen: " + ln.Err().Message());
        s_->listener = *ln;
        port_ = (*ln)->Addr()->AddrPort()->Port();
        s_->port = port_;
        runtime::Spawn(acceptLoop(s_, *ln));
    }
    ~WhoServer() { s_->listener->Close(); }
    uint16_t Port() const { return port_; }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/generate_204"; }
    // The processes a connection's other end is looked for in.
    void Watch(std::vector<pid_t> pids) {
        std::lock_guard lock(s_->mu);
        s_->watched = std::move(pids);
    }
    void SetDelay(pid_t pid, std::chrono::milliseconds d) {
        std::lock_guard lock(s_->mu);
        s_->delays[pid] = d;
    }

  private:
    struct State {
        net::ListenerPtr listener;
        uint16_t port = 0;
        std::mutex mu;  // guards watched and delays
        std::vector<pid_t> watched;
        std::map<pid_t, std::chrono::milliseconds> delays;
    };
    // The watched process holding the socket at the connection's other end: the socket found by
    // both ends (a local port alone may be shared by sockets connected elsewhere), then its holder.
    static pid_t ownerOf(const std::shared_ptr<State>& s, const net::ConnPtr& c) {
        constexpr uint32_t kLoopback = 0x7f000001;
        auto owner = platform::tcptable::FindOwner({kLoopback, c->RemoteAddr()->AddrPort()->Port()},
                                                   {kLoopback, s->port});
        if (!owner) return 0;
        const std::string link = "socket:[" + std::to_string(owner->inode) + "]";
        std::vector<pid_t> watched;
        {
            std::lock_guard lock(s->mu);
            watched = s->watched;
        }
        for (pid_t pid : watched) {
            std::error_code ec;
            const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
            for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
                std::error_code linkEc;
                if (std::filesystem::read_symlink(fd.path(), linkEc).string() == link) return pid;
            }
        }
        return 0;
    }
    static Task<void> serve(std::shared_ptr<State> s, net::ConnPtr c) {
        c->SetDeadline(std::chrono::steady_clock::now() + 30s);
        const pid_t pid = ownerOf(s, c);
        uint8_t buf[4096];
        net::IoResult r = co_await c->Read(buf);
        std::string head(reinterpret_cast<const char*>(buf), r.n);
        std::string reply = "pid:" + std::to_string(pid);
        if (head.starts_with("HEAD ")) {
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard lock(s->mu);
                if (auto it = s->delays.find(pid); it != s->delays.end()) delay = it->second;
            }
            co_await runtime::Sleep(delay);
            reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        }
        net::IoResult w =
            co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        (void)w;
        c->Close();
    }
    static Task<void> acceptLoop(std::shared_ptr<State> s, net::ListenerPtr ln) {
        for (;;) {
            Result<net::ConnPtr> c = co_await ln->Accept();
            if (!c.Ok()) co_return;
            runtime::Spawn(serve(s, *c));
        }
    }

    std::shared_ptr<State> s_;
    uint16_t port_ = 0;
};

// A kind of upstream server and the outbound mapping that speaks to it.
struct UpstreamKind {
    std::string name;
    std::string program;
    std::function<std::vector<std::string>(const std::string& path, uint16_t port)> argv;
    std::function<std::string(const std::string& name, uint16_t port)> mapping;
};

void PrintTo(const UpstreamKind& k, std::ostream* os) { *os << k.name; }

const std::vector<UpstreamKind>& Kinds() {
    static const std::vector<UpstreamKind> kinds = {
        {"microsocks", "microsocks",
         [](const std::string& path, uint16_t port) {
             return std::vector<std::string>{path, "-i", "127.0.0.1", "-p", std::to_string(port)};
         },
         [](const std::string& name, uint16_t port) {
             return "{name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) +
                    "}";
         }},
        {"ss_server", "ss-server",
         [](const std::string& path, uint16_t port) {
             return std::vector<std::string>{path,
                                             "-s",
                                             "127.0.0.1",
                                             "-p",
                                             std::to_string(port),
                                             "-k",
                                             "group-secret",
                                             "-m",
                                             "chacha20-ietf-poly1305"};
         },
         [](const std::string& name, uint16_t port) {
             return "{name: " + name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
                    ", cipher: chacha20-ietf-poly1305, password: group-secret}";
         }},
    };
    return kinds;
}

class GroupsOverRealUpstreams : public testing::TestWithParam<UpstreamKind> {
  protected:
    void SetUp() override {
        const UpstreamKind& kind = GetParam();
        const std::string path = tests::support::FindProgram(kind.program);
        if (path.empty()) GTEST_SKIP() << kind.program << " is not installed";
        for (auto* up : {&up1_, &up2_}) {
            auto peer =
                PortPeer::Launch(kind.program, [&kind, path](uint16_t p) { return kind.argv(path, p); });
            ASSERT_TRUE(peer.Ok()) << peer.Err().Message();
            *up = std::move(*peer);
        }
        table_ = std::make_shared<tests::support::ProxyTable>();
        who_.Watch({up1_->Pid(), up2_->Pid()});
        // Only a chained proxy holds the table, which holds up1: no cycle of owners.
        proxies_["up1"] = Build("up1", kind.mapping("up1", up1_->Port()), false);
        table_->Put(proxies_["up1"]->Adapter());
        proxies_["up2"] = Build("up2", kind.mapping("up2", up2_->Port()), false);
        proxies_["REJECT"] = adapter::NewProxy(outbound::NewReject());
        proxies_["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
        proxies_["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    }

    // A proxy mapping given as YAML text; with the table, dialer-proxy names are found among up1.
    ProxyPtr Build(const std::string& name, const std::string& text, bool withTable = true) {
        auto v = yaml::Parse(text);
        EXPECT_TRUE(v.Ok()) << text;
        std::vector<ProxyOption> options;
        if (withTable) options.push_back(WithTunnelForAPI(table_));
        auto p = ParseProxy(v->AsMapping(), options);
        if (!p.Ok()) throw std::runtime_error(name + ": " + p.Err().Message());
        return *p;
    }

    // Starts a stopped upstream again; its new process is the one the server looks for.
    Error Restart(PortPeer& up) {
        Error err = up.Start();
        who_.Watch({up1_->Pid(), up2_->Pid()});
        return err;
    }

    Result<ProxyGroupPtr> Parse(const std::string& text) {
        auto v = yaml::Parse(text);
        EXPECT_TRUE(v.Ok() && v->IsMapping()) << text;
        providers_.clear();
        return ParseProxyGroup(v->AsMapping(), proxies_, providers_, {"up1", "up2"}, {});
    }
    ProxyGroupPtr Group(const std::string& text) {
        auto g = Parse(text);
        if (!g.Ok()) throw std::runtime_error(text + ": " + g.Err().Message());
        return *g;
    }

    std::shared_ptr<constant::Metadata> Destination(std::string src = "10.0.0.1") const {
        auto m = std::make_shared<constant::Metadata>();
        m->DstIP = *netip::ParseAddr("127.0.0.1");
        m->DstPort = who_.Port();
        m->SrcIP = *netip::ParseAddr(src);
        m->SrcPort = 40000;
        return m;
    }

    // Which upstream a connection reached the server through: "up1", "up2", or "" when it did not.
    std::string Through(pid_t pid) const {
        if (pid != 0 && pid == up1_->Pid()) return "up1";
        if (pid != 0 && pid == up2_->Pid()) return "up2";
        return pid == 0 ? "" : "pid " + std::to_string(pid);
    }
    static Task<pid_t> Exchange(constant::ConnPtr conn) {
        std::string hello = "hello";
        net::IoResult w =
            co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
        std::string got;
        uint8_t buf[64];
        while (!w.err) {
            net::IoResult r = co_await conn->Read(buf);
            got.append(reinterpret_cast<const char*>(buf), r.n);
            if (r.err || r.n == 0) break;
        }
        conn->Close();
        co_return got.starts_with("pid:") ? pid_t(std::stoi(got.substr(4))) : pid_t(0);
    }
    // Carries one connection through the group.
    std::string Carry(const ProxyGroupPtr& g, std::string src = "10.0.0.1") {
        auto m = Destination(std::move(src));
        pid_t pid = runtime::RunSync([&]() -> Task<pid_t> {
            auto conn = co_await g->DialContext(runtime::Context::Background(), m);
            if (!conn.Ok()) co_return pid_t(0);
            EXPECT_EQ((*conn)->Chains().back(), g->Name());
            co_return co_await Exchange(*conn);
        });
        return Through(pid);
    }
    // The members' delay test with the group's URL, which records who is alive; the delays measured.
    DelayMap Test(const ProxyGroupPtr& g) {
        return runtime::RunSync([&]() -> Task<DelayMap> {
            auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 20s);
            Result<DelayMap> delays = co_await g->URLTest(ctx, who_.URL(), {});
            co_return delays.Ok() ? *delays : DelayMap{};
        });
    }
    // Tests again until up1's and up2's measured delays stand as wanted: a loaded machine adds its
    // own to each measurement, which can undo the injected difference now and then. True once
    // they do; the last measurement shown on failure.
    bool TestUntil(const ProxyGroupPtr& g, const std::function<bool(int64_t up1, int64_t up2)>& wanted) {
        DelayMap d;
        for (int attempt = 0; attempt < 10; ++attempt) {
            d = Test(g);
            if (d.count("up1") && d.count("up2") && wanted(d["up1"], d["up2"])) return true;
        }
        ADD_FAILURE() << "measured up1 " << (d.count("up1") ? std::to_string(d["up1"]) : "none") << " ms, up2 "
                      << (d.count("up2") ? std::to_string(d["up2"]) : "none") << " ms";
        return false;
    }
    std::string Members() const { return "[up1, up2, REJECT], url: '" + who_.URL() + "'"; }

    WhoServer who_;
    std::unique_ptr<PortPeer> up1_, up2_;
    std::shared_ptr<tests::support::ProxyTable> table_;
    ProxyTable proxies_;
    ProviderTable providers_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, GroupsOverRealUpstreams, testing::ValuesIn(Kinds()),
                         [](const testing::TestParamInfo<UpstreamKind>& i) { return i.param.name; });

TEST_P(GroupsOverRealUpstreams, SelectorSetMovesNewConnectionsAndTheStoredPickReturns) {
    tests::support::TempDir dir;
    const std::string path = (dir.Path() / "cache.db").string();
    const std::string text = "{name: sel, type: select, proxies: " + Members() + "}";
    {
        ProxyGroupPtr g = Group(text);
        auto s = std::dynamic_pointer_cast<SelectAble>(g);
        EXPECT_EQ(Carry(g), "up1");
        // A connection made before the pick moves stays where it is.
        auto open = runtime::RunSync(g->DialContext(runtime::Context::Background(), Destination()));
        ASSERT_TRUE(open.Ok()) << open.Err().Message();
        ASSERT_EQ(s->Set("up2"), Error{});
        EXPECT_EQ(Carry(g), "up2");
        EXPECT_EQ(Through(runtime::RunSync(Exchange(*open))), "up1");
        ASSERT_EQ(s->Set("REJECT"), Error{});
        EXPECT_EQ(Carry(g), "");
        EXPECT_EQ(s->Set("up3").Message(), "proxy not exist");
        EXPECT_EQ(g->Now(), "REJECT");
        ASSERT_EQ(s->Set("up2"), Error{});
        // What the control API does with a pick while store-selected is on.
        auto cache = cachefile::initCache(path);
        cache->SetSelected(g->Name(), g->Now());
        EXPECT_EQ(cache->Close(), Error{});
    }
    // After a restart the stored pick is put back into the new group (as the executor does).
    auto cache = cachefile::initCache(path);
    auto stored = cache->SelectedMap();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->count("sel"), 1u);
    ProxyGroupPtr g = Group(text);
    EXPECT_EQ(Carry(g), "up1");
    std::dynamic_pointer_cast<SelectAble>(g)->ForceSet(stored->at("sel"));
    EXPECT_EQ(Carry(g), "up2");
    EXPECT_EQ(cache->Close(), Error{});

    // With store-selected off nothing is read back.
    profile::StoreSelected = false;
    auto off = cachefile::initCache(path);
    EXPECT_FALSE(off->SelectedMap().has_value());
    EXPECT_EQ(off->Close(), Error{});
    profile::StoreSelected = true;
}

TEST_P(GroupsOverRealUpstreams, URLTestPicksTheFasterAndKeepsItWithinTolerance) {
    // The group is asked only once the measured delays stand as each step wants, so what it picks
    // follows from the rule and those delays alone.
    constexpr int64_t kTolerance = 400;
    ProxyGroupPtr g = Group("{name: ut, type: url-test, tolerance: " + std::to_string(kTolerance) +
                            ", proxies: " + Members() + "}");
    auto s = std::dynamic_pointer_cast<SelectAble>(g);
    who_.SetDelay(up1_->Pid(), 1000ms);
    ASSERT_TRUE(TestUntil(g, [](int64_t up1, int64_t up2) { return up2 < up1; }));
    EXPECT_EQ(g->Now(), "up2");
    EXPECT_EQ(Carry(g), "up2");

    // up1 is faster now, by less than the tolerance: up2 is kept.
    who_.SetDelay(up1_->Pid(), 0ms);
    who_.SetDelay(up2_->Pid(), 150ms);
    ASSERT_TRUE(TestUntil(g, [](int64_t up1, int64_t up2) { return up1 < up2 && up2 <= up1 + kTolerance; }));
    s->ForceSet("");  // drops the choice that would be reused for 10 s
    EXPECT_EQ(g->Now(), "up2");

    // Beyond the tolerance the group moves.
    who_.SetDelay(up2_->Pid(), 1500ms);
    ASSERT_TRUE(TestUntil(g, [](int64_t up1, int64_t up2) { return up2 > up1 + kTolerance; }));
    s->ForceSet("");
    EXPECT_EQ(g->Now(), "up1");
    EXPECT_EQ(Carry(g), "up1");
}

TEST_P(GroupsOverRealUpstreams, FallbackSwitchesWhenItsServerIsKilledAndReturns) {
    ProxyGroupPtr g = Group("{name: fb, type: fallback, proxies: " + Members() + "}");
    Test(g);
    EXPECT_EQ(g->Now(), "up1");
    EXPECT_EQ(Carry(g), "up1");

    up1_->Stop();
    // The refused dial starts the group's own provider's health check at once; it finds up1 dead.
    EXPECT_EQ(Carry(g), "");
    EXPECT_TRUE(WaitFor([&] { return g->Now() == "up2"; }));
    EXPECT_EQ(Carry(g), "up2");

    ASSERT_EQ(Restart(*up1_), Error{});
    Test(g);
    EXPECT_EQ(g->Now(), "up1");
    EXPECT_EQ(Carry(g), "up1");
}

TEST_P(GroupsOverRealUpstreams, LoadBalanceSpreadsByEachStrategy) {
    {
        ProxyGroupPtr g =
            Group("{name: rr, type: load-balance, strategy: round-robin, proxies: " + Members() + "}");
        Test(g);  // REJECT is found dead and skipped
        std::vector<std::string> got;
        for (int i = 0; i < 4; ++i) got.push_back(Carry(g));
        EXPECT_EQ(got, (std::vector<std::string>{"up1", "up2", "up1", "up2"}));
    }
    {
        // Sticky sessions keep each source on one member and spread the sources.
        ProxyGroupPtr g =
            Group("{name: st, type: load-balance, strategy: sticky-sessions, proxies: " + Members() + "}");
        Test(g);
        std::set<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            std::string src = "10.0.1." + std::to_string(i);
            std::string first = Carry(g, src);
            EXPECT_NE(first, "");
            for (int k = 0; k < 2; ++k) EXPECT_EQ(Carry(g, src), first) << src;
            seen.insert(first);
        }
        EXPECT_EQ(seen, (std::set<std::string>{"up1", "up2"}));
    }
    // Consistent hashing keeps a destination on one member while it lives, and moves it when not.
    ProxyGroupPtr g = Group("{name: ch, type: load-balance, proxies: " + Members() + "}");
    Test(g);
    const std::string first = Carry(g);
    ASSERT_NE(first, "");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Carry(g, "10.0.2." + std::to_string(i)), first);
    PortPeer& server = first == "up1" ? *up1_ : *up2_;
    const std::string other = first == "up1" ? "up2" : "up1";
    server.Stop();
    EXPECT_EQ(Carry(g), "");
    EXPECT_TRUE(WaitFor([&] { return g->Unwrap(*Destination(), false)->Name() == other; }));
    EXPECT_EQ(Carry(g), other);
    ASSERT_EQ(Restart(server), Error{});
    Test(g);
    EXPECT_EQ(Carry(g), first);
}

TEST_P(GroupsOverRealUpstreams, RelayIsRefusedAndDialerProxyChainsTwoUpstreams) {
    auto relay = Parse("{name: chain, type: relay, proxies: [up1, up2]}");
    ASSERT_FALSE(relay.Ok());
    EXPECT_EQ(
        relay.Err().Message(),
        "unsupported type: The group [chain] with relay type was removed, please using dialer-proxy instead");

    // What the message points to: up2 reached through up1.
    proxies_["chained"] =
        Build("chained", GetParam().mapping("chained", up2_->Port()).insert(1, "dialer-proxy: up1, "));
    ProxyGroupPtr g = Group("{name: sel, type: select, proxies: [chained]}");
    EXPECT_EQ(Carry(g), "up2");
    up1_->Stop();
    EXPECT_EQ(Carry(g), "");  // the chain needs its first hop
    ProxyGroupPtr direct = Group("{name: direct, type: select, proxies: [up2]}");
    EXPECT_EQ(Carry(direct), "up2");
    ASSERT_EQ(Restart(*up1_), Error{});
    EXPECT_EQ(Carry(g), "up2");
}

}  // namespace
}  // namespace realupstreams
}  // namespace core::adapter::outboundgroup
