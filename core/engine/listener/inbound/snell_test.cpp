// The Snell inbound from its listeners-section mapping: the record the server receives, and the
// running server carrying our outbound's request to a page byte for byte.

#include "core/engine/listener/inbound/snell.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/snell.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/structure/structure.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/log_lines.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::listenerinbound {
namespace {

Result<std::shared_ptr<Snell>> SnellOf(const std::string& text) {
    Result<yaml::Value> v = yaml::Parse(text);
    if (!v) return v.Err();
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    SnellOption option;
    option.UDP = true;
    if (Error err = d.Decode(*v, &option)) return err;
    return NewSnell(std::move(option));
}

TEST(SnellInbound, RecordFromTheMapping) {
    struct Case {
        const char* text;
        std::string err;  // a part of the message
    } refused[] = {
        {"{name: s}", "psk"},
        {"{name: s, psk: k, obfs-opts: {mode: tls}}", "host"},
    };
    for (const Case& c : refused) {
        Result<std::shared_ptr<Snell>> s = SnellOf(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.Err().Message().find(c.err), std::string::npos) << s.Err().Message();
    }
    Result<std::shared_ptr<Snell>> s = SnellOf(
        "{name: s, port: 1, listen: 127.0.0.1, psk: k, version: 3, obfs-opts: {MODE: http, Host: h}}");
    ASSERT_TRUE(s) << s.Err().Message();
    const snelllistener::SnellServer& c = (*s)->ServerConfig();
    EXPECT_EQ(c.Listen, "127.0.0.1:1");
    EXPECT_EQ(c.Psk, "k");
    EXPECT_EQ(c.Version, 3);
    EXPECT_TRUE(c.UDP);
    EXPECT_EQ(c.ObfsMode, "http");
    EXPECT_EQ(c.ObfsHost, "h");

    for (const char* v : {"6", "-1"}) {
        Result<std::shared_ptr<Snell>> bad =
            SnellOf(std::string("{name: s, port: 0, listen: 127.0.0.1, psk: k, version: ") + v + "}");
        ASSERT_FALSE(bad) << v;
        EXPECT_EQ(bad.Err().Message(), std::string("snell inbound version ") + v + " is not supported");
    }
    // No version serves 4, and the option compares equal to one that says 4.
    Result<std::shared_ptr<Snell>> none = SnellOf("{name: s, port: 1, listen: 127.0.0.1, psk: k}");
    Result<std::shared_ptr<Snell>> four = SnellOf("{name: s, port: 1, listen: 127.0.0.1, psk: k, version: 4}");
    ASSERT_TRUE(none && four);
    EXPECT_EQ((*none)->ServerConfig().Version, 4);
    EXPECT_TRUE((*none)->Config()->Equal(*(*four)->Config()));
}

TEST(SnellInbound, ServesOurOutbound) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Result<std::shared_ptr<Snell>> s =
        SnellOf("{name: s, port: 0, listen: 127.0.0.1, psk: k, obfs-opts: {mode: tls, host: h}}");
    ASSERT_TRUE(s) << s.Err().Message();
    tests::support::LogLines logs;
    ASSERT_FALSE((*s)->Listen(std::make_shared<tests::support::DirectTunnel>()));
    const std::string addr = (*s)->Address();
    EXPECT_EQ(logs.Count("Snell[s] inbound listening at: " + addr), 1) << logs.All();
    adapter::outbound::SnellOption o;
    o.Name = "c";
    o.Server = "127.0.0.1";
    o.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
    o.Psk = "k";
    o.Version = 4;
    o.ObfsOpts = *yaml::Parse("{mode: tls, host: h}");
    auto client = adapter::outbound::NewSnell(std::move(o));
    ASSERT_TRUE(client);
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "localhost";
        m->DstPort = origin.nginx->Port();
        Result<constant::ConnPtr> conn = co_await (*client)->DialContext(runtime::Context::Background(), m);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        (void)(*conn)->Close();
    });
    (void)(*s)->Close();
}

}  // namespace
}  // namespace core::listenerinbound
