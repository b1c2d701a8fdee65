// The control API's TLS server with Encrypted Client Hello keys: a client that offers ECH reaches
// the router under the inner name; keys that do not load, or a client-certificate policy the ECH
// server cannot keep, leave the TLS server off.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/transport/http2/http2.h"
#include "tests/support/ech_keys.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::route {
namespace {

struct EchAnswer {
    Error err;
    bool echAccepted = false;
    std::string protocol;
    int status = 0;
    std::string body;
};

// One request over a client that offers ECH with the list and asks for the inner name.
EchAnswer AskOverEch(uint16_t port, const tests::support::TestPki& pki, const tls::Bytes& list) {
    return runtime::RunSync([&]() -> runtime::Task<EchAnswer> {
        EchAnswer a;
        auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
        if (!raw) {
            a.err = raw.Err();
            co_return a;
        }
        auto echConfig = std::make_shared<ech::Config>();
        echConfig->GetEncryptedClientHelloConfigList =
            [list](runtime::ContextPtr, std::string) -> runtime::Task<Result<tls::Bytes>> { co_return list; };
        tls::Config cfg;
        cfg.ServerName = "inner.test";
        cfg.RootCAs = *tls::NewRootsFromPEM(pki.caPem);
        if (Error err = co_await ech::ClientHandleImitating(echConfig, runtime::Context::Background(), cfg)) {
            a.err = err;
            co_return a;
        }
        auto c = tls::UClient(*raw, cfg, tls::HelloChrome_133);
        a.err = co_await c->Handshake();
        if (a.err) co_return a;
        a.echAccepted = c->State().ECHAccepted;
        // The browser's hello offers h2 first, and the server takes it.
        a.protocol = c->State().NegotiatedProtocol;
        http2::ClientConnPtr h2 = http2::NewClientConn(c);
        http2::Request request;
        request.method = "GET";
        request.scheme = "https";
        request.authority = "inner.test";
        request.path = "/";
        request.headers.push_back({"authorization", "Bearer s3"});
        Result<http2::StreamPtr> stream = co_await h2->Open(std::move(request));
        if (!stream) {
            a.err = stream.Err();
            co_return a;
        }
        (void)(*stream)->CloseWrite();
        Result<http2::Response> head = co_await (*stream)->WaitResponse();
        if (!head) {
            a.err = head.Err();
            co_return a;
        }
        a.status = head->status;
        std::vector<uint8_t> buf(4096);
        for (;;) {
            net::IoResult r = co_await (*stream)->Read(buf);
            a.body.append(reinterpret_cast<const char*>(buf.data()), r.n);
            if (r.err) break;
        }
        h2->Close();
        co_return a;
    });
}

// Waits until the last re-creation ran; the TLS address then tells whether the server is on.
std::string EchSettledTLSAddress() {
    for (int i = 0; i < 20000 && !ReCreationSettled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ReCreationSettled());
    return ListeningAddresses().TLS;
}

TEST(ControlAPITLS, EncryptedClientHelloKeys) {
    auto pki = tests::support::MakeTestPki("ec", {"DNS:inner.test", "DNS:public.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    tests::support::EchKeys keys = tests::support::MakeEchKeys(7, "public.test");
    tests::support::LogLines logs;
    struct Off {
        ~Off() {
            ReCreateServer(Config{});
            (void)EchSettledTLSAddress();
        }
    } off;

    Config cfg;
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Secret = "s3";
    cfg.Certificate = pki->certPem;
    cfg.PrivateKey = pki->keyPem;
    cfg.EchKey = keys.pem;
    ReCreateServer(cfg);
    const std::string address = EchSettledTLSAddress();
    ASSERT_FALSE(address.empty()) << logs.All();
    const uint16_t port = uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
    EchAnswer a = AskOverEch(port, *pki, keys.list);
    ASSERT_FALSE(a.err) << a.err.Message();
    EXPECT_TRUE(a.echAccepted);
    EXPECT_EQ(a.protocol, "h2");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(R"({"hello":"korvan"})"), std::string::npos) << a.body;

    struct Case {
        const char* name;
        std::string echKey, clientAuthType, error;
    } refused[] = {
        {"keys that do not parse", "not a key", "", "parse ECH keys failed"},
        {"a client-certificate policy", keys.pem, "require-any",
         "ech-key cannot be combined with client-auth-type"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Config bad = cfg;
        bad.EchKey = c.echKey;
        bad.ClientAuthType = c.clientAuthType;
        ReCreateServer(bad);
        EXPECT_EQ(EchSettledTLSAddress(), "");
        EXPECT_EQ(logs.Count("External controller tls serve error: " + c.error), 1) << logs.All();
    }
}

}  // namespace
}  // namespace core::route
