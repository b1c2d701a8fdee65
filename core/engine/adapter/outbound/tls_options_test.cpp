#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/component/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/resolver.h"

namespace core::outbound {
namespace {

// A block decoded from YAML the way the proxy mapping parser decodes a mapping.
template <class T>
Result<T> Decode(std::string_view text) {
    auto doc = yaml::Parse(text);
    if (!doc) return doc.Err();
    T out;
    auto d = structure::NewDecoder({"proxy", true, &structure::DefaultKeyNormalizer});
    if (Error err = d.Decode(*doc, &out)) return err;
    return out;
}

std::string Message(const Error& err) { return err ? err.Message() : ""; }

// Answers ECH lookups with the host it was asked for.
class EchResolver final : public resolver::Resolver {
  public:
    using ContextPtr = runtime::ContextPtr;
    template <class T>
    using Task = runtime::Task<T>;

    void ClearCache() override {}
    Task<Result<dnsmsg::Msg>> ExchangeContext(ContextPtr, const dnsmsg::Msg&) override {
        co_return errors::New("unused");
    }
    bool Invalid() const override { return true; }
    Task<Result<resolver::Addrs>> LookupIP(ContextPtr, std::string) override {
        co_return errors::New("unused");
    }
    Task<Result<resolver::Addrs>> LookupIPv4(ContextPtr, std::string) override {
        co_return errors::New("unused");
    }
    Task<Result<resolver::Addrs>> LookupIPv6(ContextPtr, std::string) override {
        co_return errors::New("unused");
    }
    void ResetConnection() override {}
    Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string host) override {
        if (host == "missing.test") co_return errors::New("no HTTPS record");
        co_return std::vector<uint8_t>(host.begin(), host.end());
    }
};

Result<std::vector<uint8_t>> ListFor(const ech::ConfigPtr& c, std::string serverName) {
    return runtime::RunSync(c->GetEncryptedClientHelloConfigList(runtime::Context::Background(), serverName));
}

TEST(TLSOptions, ECH) {
    // Off: whatever else the block holds.
    auto off = Decode<ECHOptions>("enable: false\nconfig: '!!not base64'\n");
    ASSERT_TRUE(off.Ok());
    auto parsed = off->Parse();
    ASSERT_TRUE(parsed.Ok());
    EXPECT_EQ(*parsed, nullptr);

    auto bad = Decode<ECHOptions>("enable: true\nconfig: 'AAA*'\n")->Parse();
    EXPECT_EQ(Message(bad.Err()),
              "base64 decode ech config string failed: illegal base64 data at input byte 3");

    // A given list serves every server name.
    const std::string list("\x00\x04\xfe\x0d\x00\x00", 6);
    auto fixed = Decode<ECHOptions>("enable: true\nconfig: " + base64::Encode(base64::Encoding::kStd, list) +
                                    "\nquery-server-name: ignored.test\n")
                     ->Parse();
    ASSERT_TRUE(fixed.Ok() && *fixed);
    for (const char* name : {"a.test", "b.test"}) {
        auto got = ListFor(*fixed, name);
        ASSERT_TRUE(got.Ok());
        EXPECT_EQ(std::string(got->begin(), got->end()), list);
    }

    // Without a list, each handshake looks up the query name, else its own server name.
    resolver::SetProxyServerHostResolver(std::make_shared<EchResolver>());
    auto byServer = Decode<ECHOptions>("enable: true\n")->Parse();
    auto byQuery = Decode<ECHOptions>("enable: true\nquery_server_name: front.test\n")->Parse();
    ASSERT_TRUE(byServer.Ok() && byQuery.Ok());
    auto a = ListFor(*byServer, "server.test");
    auto b = ListFor(*byQuery, "server.test");
    auto failed = ListFor(*byServer, "missing.test");
    resolver::SetProxyServerHostResolver(nullptr);
    ASSERT_TRUE(a.Ok() && b.Ok());
    EXPECT_EQ(std::string(a->begin(), a->end()), "server.test");
    EXPECT_EQ(std::string(b->begin(), b->end()), "front.test");
    EXPECT_EQ(Message(failed.Err()), "no HTTPS record");
}

TEST(TLSOptions, Reality) {
    const std::string key(32, '\x5a');
    const std::string raw = base64::Encode(base64::Encoding::kRawURL, key);
    struct Case {
        std::string doc, err;
        std::array<uint8_t, 8> shortId{};
    };
    const Case cases[] = {
        {"public-key: " + raw + "\n", "", {}},
        {"public-key: " + raw + "\nshort-id: a1b2\n", "", {0xa1, 0xb2}},
        {"public-key: " + raw + "\nshort-id: 0123456789abcdef\n",
         "",
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"public-key: " + base64::Encode(base64::Encoding::kStd, key) + "\n", "invalid REALITY public key"},
        {"public-key: " + base64::Encode(base64::Encoding::kRawURL, key.substr(1)) + "\n",
         "invalid REALITY public key"},
        {"public-key: " + raw + "\nshort-id: 0123456789abcdef0\n", "invalid REALITY short ID"},
        {"public-key: " + raw + "\nshort-id: 0123456789abcdef01\n", "invalid REALITY short id"},
        {"public-key: " + raw + "\nshort-id: abc\n", "invalid REALITY short ID"},
        {"public-key: " + raw + "\nshort-id: zz\n", "invalid REALITY short ID"},
        {"short-id: ab\n", "'' has unset fields: public-key"},
    };
    for (const auto& c : cases) {
        auto decoded = Decode<RealityOptions>(c.doc);
        auto r = decoded ? decoded->Parse() : Result<std::optional<tls::RealityConfig>>(decoded.Err());
        EXPECT_EQ(Message(r.Err()), c.err) << c.doc;
        if (!r || c.err.size()) continue;
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(std::string((*r)->PublicKey.begin(), (*r)->PublicKey.end()), key);
        EXPECT_EQ((*r)->ShortID, c.shortId) << c.doc;
    }
    auto off = Decode<RealityOptions>("public-key: ''\nshort-id: zz\n")->Parse();
    ASSERT_TRUE(off.Ok());
    EXPECT_FALSE(off->has_value());
    auto pq = Decode<RealityOptions>("public-key: " + raw + "\nsupport-x25519mlkem768: true\n")->Parse();
    ASSERT_TRUE(pq.Ok());
    EXPECT_TRUE((*pq)->SupportX25519MLKEM768);
}

std::string Describe(const RestlsConfig& c) { return "restls " + c.VersionHint; }
std::string Describe(const ShadowTLSConfig& c) { return "shadow-tls " + std::to_string(c.Version); }
std::string Describe(const JLSConfig& c) { return "jls " + c.Name; }

// Decodes doc as Opts and parses it with args: the error's text, "off" when the block gives
// nothing, else what Describe says of the result.
template <class Opts, class... Args>
std::function<std::string()> Outcome(std::string doc, Args... args) {
    return [=]() -> std::string {
        auto o = Decode<Opts>(doc);
        if (!o) return o.Err().Message();
        auto c = o->Parse(args...);
        if (!c) return c.Err().Message();
        return c->has_value() ? Describe(**c) : "off";
    };
}

TEST(TLSOptions, RestlsShadowTLSAndJLS) {
    struct Case {
        std::string name;
        std::function<std::string()> outcome;
        std::string want;
    };
    auto restls = [](std::string doc) { return Outcome<RestlsOptions>(doc, "example.test", "firefox"); };
    const std::string kHint = "invalid version hint: should be either tls12 or tls13";
    const Case cases[] = {
        {"restls empty", restls("{}"), "off"},
        {"restls upper-case hint", restls("password: p\nversion-hint: TLS13\n"), "restls tls13"},
        {"restls script only", restls("restls-script: '300?100'\n"), kHint},
        {"restls bad hint", restls("password: p\nversion-hint: tls14\n"), kHint},
        {"shadow-tls empty", Outcome<ShadowTLSOptions>("{}"), "off"},
        {"shadow-tls password only", Outcome<ShadowTLSOptions>("password: p\n"), "shadow-tls 2"},
        {"shadow-tls version only", Outcome<ShadowTLSOptions>("version: 3\n"), "shadow-tls 3"},
        {"shadow-tls version 4", Outcome<ShadowTLSOptions>("version: 4\n"),
         "shadow-tls: unknown protocol version: 4"},
        {"shadow-tls negative", Outcome<ShadowTLSOptions>("password: p\nversion: -1\n"),
         "shadow-tls: unknown protocol version: -1"},
        {"jls both empty", Outcome<JLSOptions>("username: ''\npassword: ''\n"), "off"},
        {"jls both", Outcome<JLSOptions>("username: u\npassword: p\n"), "jls u"},
        {"jls no username", Outcome<JLSOptions>("username: ''\npassword: p\n"), "jls: username is required"},
        {"jls no password", Outcome<JLSOptions>("username: u\npassword: ''\n"), "jls: password is required"},
        {"jls username key missing", Outcome<JLSOptions>("password: p\n"), "'' has unset fields: username"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.outcome(), c.want) << c.name;

    auto r = Decode<RestlsOptions>("password: secret\nversion-hint: TLS12\nrestls-script: '250?100<1'\n")
                 ->Parse("example.test", "chrome");
    ASSERT_TRUE(r.Ok() && r->has_value());
    EXPECT_EQ((*r)->ServerName, "example.test");
    EXPECT_EQ((*r)->Password, "secret");
    EXPECT_EQ((*r)->VersionHint, "tls12");
    EXPECT_EQ((*r)->Script, "250?100<1");
    EXPECT_EQ((*r)->ClientHelloID, tls::GetFingerprint("chrome").first);
}

TEST(TLSOptions, TLSMirror) {
    auto off = Decode<TLSMirrorOptions>("embedded-traffic-generator:\n  steps:\n    - name: a\n");
    ASSERT_TRUE(off.Ok());
    EXPECT_FALSE(off->Build().has_value());

    auto opts = Decode<TLSMirrorOptions>(R"(
primary-key: k3y
explicit-nonce-ciphersuites: [4865, '4866', 49199]
defer-instance-derived-write-time: {base-nanoseconds: 1000, uniform-random-multiplier-nanoseconds: '18446744073709551615'}
transport-layer-padding: {enabled: true}
sequence-watermarking-enabled: true
embedded-traffic-generator:
  steps:
    - name: first
      host: cdn.test
      path: /a
      method: GET
      headers:
        - {name: Accept, value: '*/*'}
        - {name: X-Multi, values: [one, two]}
      next-step: [{weight: 3, goto-location: 1}, {weight: 1, goto-location: 0}]
      connection-ready: true
      wait-time: {base-nanoseconds: 5}
    - name: second
      connection-recall-exit: true
      h2-do-not-wait-for-download-finish: true
)");
    ASSERT_TRUE(opts.Ok()) << opts.Err().Message();
    auto c = opts->Build();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->PrimaryKey, "k3y");
    EXPECT_EQ(c->ExplicitNonceCipherSuites, (std::vector<uint16_t>{4865, 4866, 49199}));
    ASSERT_TRUE(c->DeferInstanceDerivedWrite);
    EXPECT_EQ(c->DeferInstanceDerivedWrite->BaseNanoseconds, 1000u);
    EXPECT_EQ(c->DeferInstanceDerivedWrite->UniformRandomMultiplierNanoseconds, UINT64_MAX);
    ASSERT_TRUE(c->TransportLayerPadding);
    EXPECT_TRUE(c->TransportLayerPadding->Enabled);
    EXPECT_FALSE(c->ConnectionEnrolment);
    EXPECT_TRUE(c->SequenceWatermarkingEnabled);
    ASSERT_TRUE(c->EmbeddedTrafficGenerator);
    const auto& steps = c->EmbeddedTrafficGenerator->Steps;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].Host, "cdn.test");
    ASSERT_EQ(steps[0].Headers.size(), 2u);
    EXPECT_EQ(steps[0].Headers[0].Value, "*/*");
    EXPECT_EQ(steps[0].Headers[1].Values, (std::vector<std::string>{"one", "two"}));
    ASSERT_EQ(steps[0].NextStep.size(), 2u);
    EXPECT_EQ(steps[0].NextStep[0].Weight, 3);
    EXPECT_EQ(steps[0].NextStep[0].GotoLocation, 1);
    EXPECT_TRUE(steps[0].ConnectionReady);
    ASSERT_TRUE(steps[0].WaitTime);
    EXPECT_EQ(steps[0].WaitTime->BaseNanoseconds, 5u);
    EXPECT_TRUE(steps[1].ConnectionRecallExit);
    EXPECT_TRUE(steps[1].H2DoNotWaitForDownloadFinish);
    EXPECT_FALSE(steps[1].WaitTime);

    auto enrolled = Decode<TLSMirrorOptions>(
        "primary-key: k\nconnection-enrolment: {primary-ingress-outbound: in, primary-egress-outbound: out}\n"
        "embedded-traffic-generator: {steps: []}\n");
    ASSERT_TRUE(enrolled.Ok());
    auto e = enrolled->Build();
    ASSERT_TRUE(e && e->ConnectionEnrolment);
    EXPECT_EQ(e->ConnectionEnrolment->PrimaryIngressOutbound, "in");
    EXPECT_EQ(e->ConnectionEnrolment->PrimaryEgressOutbound, "out");
    // A generator without steps is no generator.
    EXPECT_FALSE(e->EmbeddedTrafficGenerator);
}

}  // namespace
}  // namespace core::outbound
