// The client: the hello's random proves the user; a server whose random opens under the same key
// is the JLS server, anything else an ordinary site.

#include <cstring>

#include "core/engine/common/runtime/await.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/component/tls/visit.h"
#include "core/engine/transport/jls/internal.h"

namespace core::jls {

const Error ErrAuthenticationFailed = errors::Sentinel("tls: jls authentication failed");

namespace {

const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1"};

Error checkUser(const std::string& serverName, const User& user) {
    if (serverName.empty()) return errors::New("jls: server name is required");
    if (user.Name.empty()) return errors::New("jls: username is required");
    if (user.Password.empty()) return errors::New("jls: password is required");
    return Error();
}

bool offersTLS13(const tls::ClientHelloLayout& layout) {
    for (const auto& e : layout.Extensions)
        if (auto* v = dynamic_cast<const tls::SupportedVersionsExtension*>(e.get()))
            return std::find(v->Versions.begin(), v->Versions.end(), tls::VersionTLS13) != v->Versions.end();
    return false;
}

}  // namespace

void BindClientHooks(tls::Config& cfg, const User& user) {
    auto sent = std::make_shared<Bytes>();
    cfg.ClientRandomGenerator = [user, sent](ByteView hello, std::span<uint8_t> random) -> Error {
        if (random.size() != 32) return ErrInvalidClientRandom;
        Result<Bytes> auth = AuthData(hello, 1);
        if (!auth) return auth.Err();
        Result<std::array<uint8_t, 32>> fake = BuildFakeRandom(user, random.first(16), *auth);
        if (!fake) return fake.Err();
        std::memcpy(random.data(), fake->data(), 32);
        sent->assign(hello.begin(), hello.end());
        return Error();
    };
    // A retried hello is not the one the random was made for: that server is checked as a site.
    cfg.AuthenticateServerHello = [user, sent](ByteView hello, ByteView serverHello) {
        if (sent->size() != hello.size() || !std::equal(hello.begin(), hello.end(), sent->begin())) return false;
        Result<Bytes> auth = AuthData(serverHello, 2);
        return auth && CheckFakeRandom(user, serverHello.subspan(6, 32), *auth);
    };
}

namespace {

// One browser-like request to the site; its answer's head is read and the connection closed.
Task<void> httpFallback(tls::TLSConnPtr conn, std::string serverName, std::string userAgent) {
    const bool h2 = conn->State().NegotiatedProtocol == "h2";
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    Bytes req = tls::BrowserVisitRequest(h2, serverName, userAgent);
    auto w = co_await conn->Write(req);
    if (!w.err) {
        uint8_t buf[4096];
        Bytes got;
        for (bool done = false; !done && got.size() < 65536;) {
            auto r = co_await conn->Read(buf);
            got.insert(got.end(), buf, buf + r.n);
            if (r.err) break;
            if (!h2) {
                static constexpr std::string_view kEnd = "\r\n\r\n";
                done = std::search(got.begin(), got.end(), kEnd.begin(), kEnd.end()) != got.end();
                continue;
            }
            // Past the server's SETTINGS: a HEADERS frame of our stream, or GOAWAY.
            for (size_t at = 0; !done && at + 9 <= got.size();) {
                size_t len = size_t{got[at]} << 16 | size_t{got[at + 1]} << 8 | got[at + 2];
                if (at + 9 + len > got.size()) break;
                done = got[at + 3] == 0x1 || got[at + 3] == 0x7;
                at += 9 + len;
            }
        }
    }
    (void)conn->Close();
}

}  // namespace

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn) {
    ClientConfig c{User{std::move(username), std::move(password)}, std::move(serverName), std::move(alpn), ""};
    if (Error err = checkUser(c.ServerName, c.user)) return err;
    return c;
}

void OverrideALPN(tls::ClientHelloLayout& layout, const std::vector<std::string>& alpn) {
    const bool h2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();
    bool found = false;
    std::erase_if(layout.Extensions, [&](const std::shared_ptr<tls::TLSExtension>& e) {
        if (auto* a = dynamic_cast<tls::ALPNExtension*>(e.get())) {
            found = true;
            a->AlpnProtocols = alpn;
            return alpn.empty();
        }
        return !h2 && dynamic_cast<const tls::ApplicationSettingsExtension*>(e.get()) != nullptr;
    });
    if (!found && !alpn.empty()) layout.Extensions.push_back(std::make_shared<tls::ALPNExtension>(alpn));
}

Task<Result<net::ConnPtr>> NewClient(runtime::ContextPtr ctx, net::ConnPtr conn, const ClientConfig* config) {
    if (!config) co_return errors::New("jls: nil client config");
    if (Error err = checkUser(config->ServerName, config->user)) co_return err;
    tls::Config cfg;
    cfg.ServerName = config->ServerName;
    cfg.NextProtos = config->ALPN ? *config->ALPN : kDefaultALPN;
    cfg.RootCAs = tls::FromCertPool(ca::GetCertPool());
    cfg.Time = [] { return tls::Now(); };
    cfg.MinVersion = tls::VersionTLS12;
    cfg.SessionTicketsDisabled = true;
    BindClientHooks(cfg, config->user);

    auto [id, fingerprinted] = tls::GetFingerprint(config->ClientFingerprint);
    tls::TLSConnPtr c;
    if (fingerprinted) {
        c = tls::UClient(std::move(conn), std::move(cfg), id);
        if (Error err = c->BuildHandshakeState()) co_return err;
        if (config->ALPN) {
            OverrideALPN(c->HelloLayout(), *config->ALPN);
            if (Error err = c->BuildHandshakeState()) co_return err;
        }
        if (!offersTLS13(c->HelloLayout())) co_return ErrNoTLS13;
    } else {
        c = tls::Client(std::move(conn), std::move(cfg));
    }
    if (Error err = co_await c->Handshake(ctx)) co_return err;
    tls::ConnectionState st = c->State();
    if (st.JLS == tls::JLSStatus::Authenticated) {
        if (st.Version == tls::VersionTLS13) co_return net::ConnPtr(std::move(c));
        (void)c->Close();
        co_return ErrAuthenticationFailed;
    }
    // An ordinary site whose certificate checked out: a browser would now ask for its page.
    if (fingerprinted) co_await httpFallback(std::move(c), config->ServerName, id.Client);
    co_return ErrAuthenticationFailed;
}

}  // namespace core::jls
