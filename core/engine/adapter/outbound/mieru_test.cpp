// The mieru outbound's options: the validation table, the profile it builds, the base address, and
// the network address of a connection's metadata.

#include "core/engine/adapter/outbound/mieru.h"

#include <gtest/gtest.h>

#include <functional>

namespace core::adapter::outbound {
namespace {

// A complete option that passes validation: one fixed port, no port-range, and the optional fields
// left empty. The tests change single fields of it, so a failure comes from the field that was
// changed.
MieruOption mieruOption() {
    MieruOption o;
    o.Name = "mi";
    o.Server = "127.0.0.1";
    o.Port = 443;
    o.Transport = "TCP";
    o.UserName = "u";
    o.Password = "p";
    return o;
}

// Each case spoils one thing in a fresh valid option and expects NewMieru to refuse it with the
// whole error text, including the two prefixes added on the way up. The port cases clear Port
// before setting PortRange, because having both is an error of its own. Transport is matched by
// case: "tcp" is refused while "TCP" passes.
TEST(Mieru, OptionErrors) {
    mieru::TrafficPattern bad;
    // A sleep of 500 ms lies outside the accepted 0 to 100. The pattern is encoded properly, so it
    // gets through decoding and fails in the range check; the "%%" case covers the decoding step.
    bad.Fragment = mieru::TCPFragment{true, 500};
    const std::string badPattern = mieru::EncodeTrafficPattern(bad);
    struct Case {
        std::function<void(MieruOption&)> edit;
        std::string err;
    } cases[] = {
        {[](MieruOption& o) { o.Name = ""; }, "name is empty"},
        {[](MieruOption& o) { o.Server = ""; }, "server is empty"},
        {[](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
        {[](MieruOption& o) { o.PortRange = "2000-2010"; },
         "port and port-range cannot be set at the same time"},
        {[](MieruOption& o) { o.Port = 70000; }, "port must be between 1 and 65535"},
        {[](MieruOption& o) { o.Port = -1; }, "port must be between 1 and 65535"},
        {[](MieruOption& o) { o.Port = 0, o.PortRange = "3000-2000"; },
         "begin port must be less than or equal to end port"},
        {[](MieruOption& o) { o.Port = 0, o.PortRange = "1000-"; }, "invalid port-range format"},
        {[](MieruOption& o) { o.Port = 0, o.PortRange = "abc"; }, "invalid port-range format"},
        {[](MieruOption& o) { o.Port = 0, o.PortRange = "0-10"; }, "begin port must be between 1 and 65535"},
        {[](MieruOption& o) { o.Port = 0, o.PortRange = "10-65536"; },
         "end port must be between 1 and 65535"},
        {[](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
        {[](MieruOption& o) { o.UserName = ""; }, "username is empty"},
        {[](MieruOption& o) { o.Password = ""; }, "password is empty"},
        {[](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_MAX"; },
         "invalid multiplexing level: MULTIPLEXING_MAX"},
        {[](MieruOption& o) { o.HandshakeMode = "FAST"; }, "invalid handshake mode: FAST"},
        {[](MieruOption& o) { o.TrafficPattern = "%%"; },
         "failed to decode traffic pattern \"%%\": illegal base64 data at input byte 0"},
        {[&](MieruOption& o) { o.TrafficPattern = badPattern; },
         "invalid traffic pattern \"" + badPattern +
             "\": TCP fragment max sleep 500 ms is out of range [0, 100]"},
    };
    for (const Case& c : cases) {
        MieruOption o = mieruOption();
        c.edit(o);
        Result<std::shared_ptr<Mieru>> m = NewMieru(std::move(o));
        // The assertion ends the test here, so Err() below is read from a failed result only.
        ASSERT_FALSE(m) << c.err;
        EXPECT_EQ(m.Err().Message(),
                  "failed to build mieru client config: failed to validate mieru option: " + c.err);
    }
}

// Follows the options into the stored client configuration, using non-default values so that a
// field that was not carried over would show.
TEST(Mieru, ProfileAndAddress) {
    MieruOption o = mieruOption();
    // Port has to go back to 0, since the base option sets 443 and a port together with a range is
    // refused.
    o.Port = 0;
    o.PortRange = "8000-8100";
    o.Transport = "UDP";
    o.UDP = true;
    o.Multiplexing = "MULTIPLEXING_HIGH";
    o.HandshakeMode = "HANDSHAKE_NO_WAIT";
    mieru::TrafficPattern tp;
    // A seed makes the pattern differ from a default one, so the comparison further down shows
    // that it survived encoding and decoding.
    tp.Seed = 7;
    o.TrafficPattern = mieru::EncodeTrafficPattern(tp);
    Result<std::shared_ptr<Mieru>> m = NewMieru(o);
    ASSERT_TRUE(m) << m.Err().Message();
    // The address takes the first port of the range: "8000-8100" gives 8000.
    EXPECT_EQ((*m)->Addr(), "127.0.0.1:8000");
    EXPECT_TRUE((*m)->SupportUDP());
    EXPECT_TRUE((*m)->SupportUOT());
    EXPECT_EQ((*m)->Type(), constant::AdapterType::Mieru);
    Result<mieru::ClientConfig> c = (*m)->Client()->Load();
    ASSERT_TRUE(c);
    const mieru::ClientProfile& p = c->Profile;
    EXPECT_EQ(p.ProfileName, "mi");
    EXPECT_EQ(p.Credential.Name, "u");
    ASSERT_EQ(p.Servers.size(), 1u);
    EXPECT_EQ(p.Servers[0].IPAddress, "127.0.0.1");
    ASSERT_EQ(p.Servers[0].PortBindings.size(), 1u);
    // With a range the single port stays 0, and the binding carries the range as text.
    EXPECT_EQ(p.Servers[0].PortBindings[0].Port, 0);
    EXPECT_EQ(p.Servers[0].PortBindings[0].PortRange, "8000-8100");
    EXPECT_EQ(p.Servers[0].PortBindings[0].Protocol, mieru::TransportProtocol::UDP);
    EXPECT_EQ(p.Multiplexing, mieru::MultiplexingLevel::High);
    EXPECT_EQ(p.Handshake, mieru::HandshakeMode::NoWait);
    EXPECT_EQ(p.Pattern, tp);
    EXPECT_TRUE(c->DialerDNSBypass);
    // Nothing runs until the first dial; Close of a client never started is no error.
    EXPECT_FALSE((*m)->Client()->IsRunning());
    // An Error converts to true when it holds a failure, so false means that Close succeeded.
    EXPECT_FALSE((*m)->Close());

    MieruOption v6 = mieruOption();
    // An IPv6 server gets brackets in the printed address but goes into the profile without them.
    v6.Server = "2001:db8::1";
    Result<std::shared_ptr<Mieru>> m6 = NewMieru(v6);
    ASSERT_TRUE(m6);
    EXPECT_EQ((*m6)->Addr(), "[2001:db8::1]:443");
    EXPECT_EQ((*m6)->Client()->Load()->Profile.Servers[0].IPAddress, "2001:db8::1");
    MieruOption named = mieruOption();
    // A server that is not an IP address lands in DomainName instead of IPAddress.
    named.Server = "mieru.example";
    EXPECT_EQ((*NewMieru(named))->Client()->Load()->Profile.Servers[0].DomainName, "mieru.example");
}

TEST(Mieru, NetAddrSpecOfMetadata) {
    constant::Metadata m;
    m.Host = "example.com";
    // Both a host and an address are set, and the host wins: the result has the name and an
    // invalid IP.
    m.DstIP = *netip::ParseAddr("1.2.3.4");
    m.DstPort = 443;
    mieru::NetAddrSpec s = metadataToMieruNetAddrSpec(m);
    EXPECT_EQ(s.FQDN, "example.com");
    EXPECT_FALSE(s.IP.IsValid());
    EXPECT_EQ(s.Net, "tcp");
    EXPECT_EQ(s.String(), "example.com:443");
    // Without a host the destination address is used, here all 16 bytes of an IPv6 one.
    m.Host.clear();
    m.DstIP = *netip::ParseAddr("2001:db8::2");
    m.NetWork = constant::NetWork::UDP;
    s = metadataToMieruNetAddrSpec(m);
    EXPECT_EQ(s.IP.Size(), 16u);
    EXPECT_EQ(s.Net, "udp");
    EXPECT_EQ(s.String(), "[2001:db8::2]:443");
    m.NetWork = constant::NetWork::All;
    EXPECT_EQ(metadataToMieruNetAddrSpec(m).Net, "all");
}

}  // namespace
}  // namespace core::adapter::outbound
