// The mieru inbound's options: the validation table and the server configuration built from them.

#include "core/engine/listener/inbound/mieru.h"

#include <gtest/gtest.h>

#include <functional>

namespace core::listenerinbound {
namespace {

MieruOption mieruInbound() {
    MieruOption o;
    o.NameStr = "mi";
    o.Port = "7000";
    o.Transport = "TCP";
    o.Users = {{"alice", "a"}, {"bob", "b"}};
    return o;
}

TEST(MieruInbound, OptionErrors) {
    struct Case {
        std::function<void(MieruOption&)> edit;
        std::string err;
    } cases[] = {
        {[](MieruOption& o) { o.Transport = "tcp"; },
         "failed to build mieru server config: failed to validate mieru option: transport must be TCP or "
         "UDP"},
        {[](MieruOption& o) { o.Users.clear(); },
         "failed to build mieru server config: failed to validate mieru option: users is empty"},
        {[](MieruOption& o) { o.Users[""] = "x"; },
         "failed to build mieru server config: failed to validate mieru option: username is empty"},
        {[](MieruOption& o) { o.Users["carol"] = ""; },
         "failed to build mieru server config: failed to validate mieru option: password is empty"},
        {[](MieruOption& o) { o.TrafficPattern = "!"; },
         "failed to build mieru server config: failed to validate mieru option: failed to decode traffic "
         "pattern "
         "\"!\": illegal base64 data at input byte 0"},
        {[](MieruOption& o) { o.Port = ""; }, "failed to build mieru server config: port is not set"},
    };
    for (const Case& c : cases) {
        MieruOption o = mieruInbound();
        c.edit(o);
        Result<std::shared_ptr<Mieru>> in = NewMieru(std::move(o));
        ASSERT_FALSE(in) << c.err;
        EXPECT_EQ(in.Err().Message(), c.err);
    }
}

TEST(MieruInbound, ServerConfig) {
    MieruOption o = mieruInbound();
    o.Port = "7000,8000-8005";
    o.Transport = "UDP";
    o.UserHintIsMandatory = true;
    mieru::TrafficPattern tp;
    tp.NonceRule = mieru::NoncePattern{mieru::NonceType::Printable, false, 1, 4, {}};
    o.TrafficPattern = mieru::EncodeTrafficPattern(tp);
    Base base = *Base::New(o);
    Result<mieru::ServerConfig> c = buildMieruServerConfig(o, base.Ports());
    ASSERT_TRUE(c) << c.Err().Message();
    ASSERT_EQ(c->PortBindings.size(), 2u);
    EXPECT_EQ(c->PortBindings[0].Port, 7000);
    EXPECT_EQ(c->PortBindings[0].PortRange, "");
    EXPECT_EQ(c->PortBindings[1].PortRange, "8000-8005");
    EXPECT_EQ(c->PortBindings[1].Protocol, mieru::TransportProtocol::UDP);
    ASSERT_EQ(c->Users.size(), 2u);
    EXPECT_EQ(c->Users[1].Name, "bob");
    EXPECT_EQ(c->Pattern, tp);
    EXPECT_TRUE(c->UserHintIsMandatory);
    EXPECT_TRUE(c->StreamListenerFactory);

    // Built, not started: the address is the base's own, and Close has nothing to stop.
    Result<std::shared_ptr<Mieru>> in = NewMieru(mieruInbound());
    ASSERT_TRUE(in) << in.Err().Message();
    EXPECT_EQ((*in)->Address(), "0.0.0.0:7000");
    EXPECT_FALSE((*in)->Server()->IsRunning());
    EXPECT_FALSE((*in)->Close());
}

}  // namespace
}  // namespace core::listenerinbound
