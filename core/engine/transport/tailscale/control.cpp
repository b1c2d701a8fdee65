/*
 * Talks to the coordination server: builds JSON requests, sends each as one HTTP/1.1 POST on a
 * fresh connection, and turns the JSON answer into checked structs. NewHTTPControlClient checks
 * the URL and builds the client, whose Register and Map both go through Post; Post dials, adds TLS
 * for https and reads the answer under size limits. Server answers and ParseNetworkMap share
 * ParseMapObject, so both kinds of map obey the same rules. The parsing helpers hold no state and
 * stop at the first error, to which callers add the path of the field.
 */
#include "core/engine/transport/tailscale/control.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"

namespace core::tailscale {

namespace {

using json = nlohmann::json;

// A map or answer larger than this is refused rather than buffered.
constexpr size_t kMaxBody = 4 << 20;
// Limits how far Post looks for the blank line that ends the headers. Together with kMaxBody it
// also bounds the whole answer: 16,384 + 4,194,304 = 4,210,688 bytes.
constexpr size_t kMaxHead = 16 << 10;

// An absent key and an explicit null count the same: an error when required, otherwise an empty
// text. A present but empty text passes even when required, so a caller that needs more than
// presence checks it further, as IsKey does.
Result<std::string> Text(const json& j, const char* key, bool required) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (required) return gofmt::Errorf("missing %q", key);
        return std::string();
    }
    if (!it->is_string()) return gofmt::Errorf("%q is not a string", key);
    return it->get<std::string>();
}

// Absent and null mean false. Nothing is converted: 1 or "true" is refused as not a boolean.
Result<bool> Flag(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) return gofmt::Errorf("%q is not a boolean", key);
    return it->get<bool>();
}

// A list of texts, each parsed by parse.
template <class T, class F>
Result<std::vector<T>> List(const json& j, const char* key, F parse) {
    // Absent and null give an empty list, so a caller that needs at least one entry checks for
    // that itself. One bad entry fails the whole list, and its index goes into the error, as in
    // "endpoints[2]: ...".
    std::vector<T> out;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) return gofmt::Errorf("%q is not a list", key);
    for (size_t i = 0; i < it->size(); ++i) {
        const json& e = (*it)[i];
        if (!e.is_string()) return gofmt::Errorf("%s[%d] is not a string", key, i);
        auto v = parse(e.get<std::string>());
        if (!v) return gofmt::Errorf("%s[%d]: %v", key, i, v.Err());
        out.push_back(*v);
    }
    return out;
}

// A bare address becomes a prefix of its full length, /32 for IPv4 and /128 for IPv6, so both
// spellings end up as one type.
Result<netip::Prefix> PrefixOrAddr(const std::string& s) {
    if (s.find('/') == std::string::npos) {
        Result<netip::Addr> a = netip::ParseAddr(s);
        if (!a) return a.Err();
        return netip::Prefix(*a, a->BitLen());
    }
    return netip::ParsePrefix(s);
}

Result<netip::AddrPort> Endpoint(const std::string& s) { return netip::ParseAddrPort(s); }

Result<netip::AddrPort> Resolver(const std::string& s) {
    // Without a port, the standard DNS port 53 is meant. The bare form is tried first; text that
    // is not an address alone must carry its own port.
    if (Result<netip::Addr> a = netip::ParseAddr(s)) return netip::AddrPort(*a, 53);
    return netip::ParseAddrPort(s);
}

// Checks the encoding and the decoded length, which for 32 bytes means 44 characters of padded
// Base64. The decoded bytes are dropped: callers keep the text, and node.cpp decodes it again for
// the device.
bool IsKey(const std::string& b64) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, b64);
    return !d.err && d.bytes.size() == 32;
}

Result<PeerNode> ParsePeer(const json& j) {
    if (!j.is_object()) return errors::New("not an object");
    PeerNode p;
    // The three fields are read together and checked afterwards, so when several are bad the error
    // reported is the first in the order of the checks: id, name, key.
    Result<std::string> id = Text(j, "id", false), name = Text(j, "name", true), key = Text(j, "public_key", true);
    if (!id) return id.Err();
    if (!name) return name.Err();
    if (!key) return key.Err();
    p.ID = *id;
    p.Name = *name;
    p.PublicKey = *key;
    if (!IsKey(p.PublicKey)) return errors::New("\"public_key\" is not 32 bytes of Base64");
    auto eps = List<netip::AddrPort>(j, "endpoints", Endpoint);
    if (!eps) return eps.Err();
    p.Endpoints = *eps;
    auto addrs = List<netip::Prefix>(j, "addresses", PrefixOrAddr);
    if (!addrs) return addrs.Err();
    // A peer's addresses become its allowed_ip lines in the device's configuration; without one,
    // traffic could not be routed to the peer itself. Routes may be empty, as they are extra.
    if (addrs->empty()) return errors::New("no addresses");
    p.Addresses = *addrs;
    auto routes = List<netip::Prefix>(j, "routes", PrefixOrAddr);
    if (!routes) return routes.Err();
    p.Routes = *routes;
    Result<bool> exit = Flag(j, "exit_node");
    if (!exit) return exit.Err();
    p.ExitNode = *exit;
    Result<std::string> home = Text(j, "home_relay", false);
    if (!home) return home.Err();
    p.HomeRelay = *home;
    return p;
}

Result<RelayNode> ParseRelay(const json& j) {
    if (!j.is_object()) return errors::New("not an object");
    Result<std::string> id = Text(j, "id", true), address = Text(j, "address", true),
                        region = Text(j, "region", false), key = Text(j, "public_key", true);
    // Pointers avoid copying the results into the list. Its order decides which error is reported
    // when several fields are bad.
    for (const Result<std::string>* t : {&id, &address, &region, &key}) {
        if (!*t) return t->Err();
    }
    // Only the form is checked here; the split parts are dropped and the address is kept as text.
    if (!netip::SplitHostPort(*address)) return gofmt::Errorf("\"address\" %q is not host:port", *address);
    if (!IsKey(*key)) return errors::New("\"public_key\" is not 32 bytes of Base64");
    return RelayNode{*id, *address, *region, *key};
}

// A list of objects, each parsed by parse into out.
template <class T, class F>
Error Objects(const json& j, const char* key, F parse, std::vector<T>& out) {
    // Entries are appended to out as they are parsed, so after an error out holds those before the
    // bad one. ParseMapObject then drops its whole map, and no partial map gets out.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_array()) return gofmt::Errorf("%q is not a list", key);
    for (size_t i = 0; i < it->size(); ++i) {
        Result<T> v = parse((*it)[i]);
        if (!v) return gofmt::Errorf("%s[%d]: %v", key, i, v.Err());
        out.push_back(std::move(*v));
    }
    return Error();
}

// Only "self" with at least one address is mandatory; relays, peers and dns may be absent or null
// and then leave their fields empty.
Result<NetworkMap> ParseMapObject(const json& j) {
    if (!j.is_object()) return errors::New("not an object");
    NetworkMap m;
    auto self = j.find("self");
    if (self == j.end() || !self->is_object()) return errors::New("missing \"self\"");
    Result<std::string> name = Text(*self, "name", false);
    if (!name) return gofmt::Errorf("self: %v", name.Err());
    m.SelfName = *name;
    auto addrs = List<netip::Prefix>(*self, "addresses", PrefixOrAddr);
    if (!addrs) return gofmt::Errorf("self: %v", addrs.Err());
    // The node's network stack is built from these addresses, so a map without them cannot be
    // used.
    if (addrs->empty()) return errors::New("self: no addresses");
    m.Addresses = *addrs;
    Result<std::string> home = Text(*self, "home_relay", false);
    if (!home) return gofmt::Errorf("self: %v", home.Err());
    m.HomeRelay = *home;
    if (Error err = Objects(j, "relays", ParseRelay, m.Relays)) return err;
    if (Error err = Objects(j, "peers", ParsePeer, m.Peers)) return err;
    auto dns = j.find("dns");
    if (dns != j.end() && !dns->is_null()) {
        if (!dns->is_object()) return errors::New("\"dns\" is not an object");
        auto rs = List<netip::AddrPort>(*dns, "resolvers", Resolver);
        if (!rs) return gofmt::Errorf("dns: %v", rs.Err());
        m.Resolvers = *rs;
        // Domains are taken as written. Case and the trailing dot are evened out where names are
        // compared, in QueryDNS.
        auto ds = List<std::string>(*dns, "domains", [](const std::string& s) -> Result<std::string> { return s; });
        if (!ds) return gofmt::Errorf("dns: %v", ds.Err());
        m.Domains = *ds;
        auto recs = dns->find("records");
        if (recs != dns->end() && !recs->is_null()) {
            if (!recs->is_array()) return errors::New("dns: \"records\" is not a list");
            for (size_t i = 0; i < recs->size(); ++i) {
                const json& r = (*recs)[i];
                if (!r.is_object()) return gofmt::Errorf("dns: records[%d] is not an object", i);
                Result<std::string> n = Text(r, "name", true), v = Text(r, "value", true);
                if (!n) return gofmt::Errorf("dns: records[%d]: %v", i, n.Err());
                if (!v) return gofmt::Errorf("dns: records[%d]: %v", i, v.Err());
                // A record's value must be an IP address, so extra records can answer address
                // queries and nothing else.
                Result<netip::Addr> a = netip::ParseAddr(*v);
                if (!a) return gofmt::Errorf("dns: records[%d]: %v", i, a.Err());
                m.ExtraRecords.push_back({*n, *a});
            }
        }
    }
    return m;
}

std::string Lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Shared by Register and Map, so the server gets the same keys in both requests.
json InfoJson(const Hostinfo& h) {
    return json{{"hostname", h.Hostname},
                {"os", h.OS},
                {"client_version", h.IPNVersion},
                {"no_logs_no_support", h.NoLogsNoSupport}};
}

// The one protocol offered during the TLS handshake. Post writes and reads HTTP/1.1 text by hand
// and could not read the binary frames of HTTP/2.
std::vector<std::string> HTTP1() { return {"http/1.1"}; }

// Keeps settings but no connection between calls: each Post dials, uses and closes its own, so
// overlapping calls do not share a stream.
class HTTPControlClient final : public ControlClient {
  public:
    HTTPControlClient(bool tls, std::string host, std::string port, std::string prefix, DialFunc dial,
                      stdtls::CertPoolPtr roots)
        : tls_(tls),
          host_(std::move(host)),
          port_(std::move(port)),
          prefix_(std::move(prefix)),
          dial_(std::move(dial)),
          roots_(std::move(roots)) {}

    Task<Result<RegisterResponse>> Register(ContextPtr ctx, RegisterRequest req) override {
        json body{{"node_key", req.NodeKey},
                  {"auth_key", req.AuthKey},
                  {"ephemeral", req.Ephemeral},
                  {"hostinfo", InfoJson(req.Info)}};
        // The token is empty because the node has no credential yet; Post then leaves out the
        // Authorization header.
        Result<json> j = co_await Post(ctx, "/machine/register", body.dump(), "");
        if (!j) co_return gofmt::Errorf("register: %w", j.Err());
        RegisterResponse r;
        Result<std::string> id = Text(*j, "node_id", false), url = Text(*j, "auth_url", false),
                            token = Text(*j, "token", false);
        Result<bool> ok = Flag(*j, "authorized");
        for (const Result<std::string>* t : {&id, &url, &token}) {
            if (!*t) co_return gofmt::Errorf("register: malformed answer: %v", t->Err());
        }
        if (!ok) co_return gofmt::Errorf("register: malformed answer: %v", ok.Err());
        r.NodeID = *id;
        r.AuthURL = *url;
        r.Token = *token;
        r.Authorized = *ok;
        // An authorized node without a token could not make its map request, and login() reads an
        // empty saved token as "not registered". An answer that does not authorize the node may
        // leave the token out.
        if (r.Authorized && r.Token.empty()) co_return errors::New("register: malformed answer: missing \"token\"");
        co_return r;
    }

    Task<Result<NetworkMap>> Map(ContextPtr ctx, std::string token, std::string nodeKey, Hostinfo info,
                                 std::vector<netip::AddrPort> endpoints) override {
        // Made an array explicitly, so that no endpoints go out as []; a default json value would
        // be sent as null.
        json eps = json::array();
        for (const netip::AddrPort& e : endpoints) eps.push_back(e.String());
        json body{{"node_key", nodeKey}, {"hostinfo", InfoJson(info)}, {"endpoints", eps}};
        Result<json> j = co_await Post(ctx, "/machine/map", body.dump(), token);
        if (!j) co_return gofmt::Errorf("network map: %w", j.Err());
        Result<NetworkMap> m = ParseMapObject(*j);
        if (!m) co_return gofmt::Errorf("malformed network map: %v", m.Err());
        co_return m;
    }

  private:
    // One request on a connection of its own; the answer's JSON object, or the server's "error".
    Task<Result<json>> Post(ContextPtr ctx, std::string path, std::string body, std::string token) {
        Result<net::ConnPtr> raw = co_await dial_(ctx, "tcp", netip::JoinHostPort(host_, port_));
        if (!raw) co_return raw.Err();
        net::ConnPtr conn = *raw;
        // ClientTLS has already closed the connection when it fails, so there is no Close here. On
        // success conn is replaced, and the steps below work the same with or without TLS.
        if (tls_) {
            Result<net::ConnPtr> t = co_await ClientTLS(ctx, conn, host_, roots_, HTTP1());
            if (!t) co_return t.Err();
            conn = *t;
        }
        // Closing the connection is what ends a Write or Read that is waiting when ctx is
        // cancelled. Registered after the TLS step, so that the callback holds the connection
        // actually in use.
        auto reg = ctx->OnCancel([conn] { (void)conn->Close(); });
        // "Connection: close" lets the end of the stream mark the end of a body sent without a
        // length. prefix_ has no trailing slash and path starts with one, so "/api" and
        // "/machine/map" join to "/api/machine/map".
        std::string req = "POST " + prefix_ + path + " HTTP/1.1\r\nHost: " + netip::JoinHostPort(host_, port_) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
        if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
        req += "\r\n" + body;
        net::IoResult w = co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        if (w.err) {
            (void)conn->Close();
            co_return w.err;
        }
        std::string in;
        std::vector<uint8_t> buf(16384);
        size_t headEnd = std::string::npos;
        std::optional<size_t> length;
        // Looks at what has arrived before reading more. It ends well in two ways: the announced
        // body is complete, or the stream ends after full headers that announced no length.
        for (;;) {
            if (headEnd == std::string::npos) {
                headEnd = in.find("\r\n\r\n");
                // Applies only while the blank line has not been found, so a long body does not
                // count against the header limit.
                if (headEnd == std::string::npos && in.size() > kMaxHead) {
                    (void)conn->Close();
                    co_return errors::New("answer headers too long");
                }
                if (headEnd != std::string::npos) {
                    // Header names are case-insensitive, so the search runs on a lowered copy and
                    // the body stays untouched. The leading line break makes the name match at the
                    // start of a line.
                    std::string head = Lower(in.substr(0, headEnd));
                    size_t at = head.find("\r\ncontent-length:");
                    if (at != std::string::npos) {
                        // 17 is the length of "\r\ncontent-length:". strtoull skips the space
                        // after it and stops at the end of the line; a number too big for it
                        // becomes the largest value and is refused below.
                        length = size_t(std::strtoull(head.c_str() + at + 17, nullptr, 10));
                        if (*length > kMaxBody) {
                            (void)conn->Close();
                            co_return errors::New("answer too large");
                        }
                    }
                }
            }
            // The 4 is the blank line "\r\n\r\n". With headEnd 120 and a length of 50 the answer
            // is complete at 174 bytes.
            if (headEnd != std::string::npos && length && in.size() >= headEnd + 4 + *length) break;
            // Bounds the memory used by an answer that announced no length.
            if (in.size() > kMaxHead + kMaxBody) {
                (void)conn->Close();
                co_return errors::New("answer too large");
            }
            net::IoResult r = co_await conn->Read(buf);
            in.append(reinterpret_cast<const char*>(buf.data()), r.n);
            if (r.err) {
                // The end of the stream completes an answer only when no length was announced;
                // otherwise it is reported as unexpected.
                if (errors::Is(r.err, errors::ErrEOF) && headEnd != std::string::npos && !length) break;
                (void)conn->Close();
                // After a cancel the read fails because the connection was closed, so the
                // context's error is returned as the real cause.
                if (ctx->Err()) co_return ctx->Err();
                co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
            }
        }
        (void)conn->Close();
        const std::string status = in.substr(0, in.find("\r\n"));
        // "HTTP/1.1 200" has 12 characters and its code starts at offset 9, so this check also
        // makes the read at offset 9 valid.
        if (status.size() < 12 || status.rfind("HTTP/1.", 0) != 0) {
            co_return gofmt::Errorf("malformed HTTP answer %q", status.substr(0, 64));
        }
        const int code = std::atoi(status.c_str() + 9);
        std::string payload = in.substr(headEnd + 4, length.value_or(std::string::npos));
        // Parses without exceptions: bad JSON gives a discarded value. The status is judged first,
        // so an error answer that is not JSON still reports its code.
        json j = json::parse(payload, nullptr, false);
        // login() in node.cpp looks for "answered 401" in the error text to drop a stale
        // credential, so this wording has to change together with that search.
        if (code < 200 || code > 299) {
            if (j.is_object() && j.contains("error") && j["error"].is_string()) {
                co_return gofmt::Errorf("server answered %d: %s", code, j["error"].get<std::string>());
            }
            co_return gofmt::Errorf("server answered %d", code);
        }
        if (j.is_discarded() || !j.is_object()) co_return errors::New("malformed answer: not a JSON object");
        co_return j;
    }

    const bool tls_;
    const std::string host_, port_, prefix_;
    DialFunc dial_;
    stdtls::CertPoolPtr roots_;
};

}  // namespace

// pollMap uses this to decide whether the device needs new configuration, so a field added to
// these structs must be compared here or its changes go unnoticed. Order counts: the same peers in
// another order are a different map.
bool operator==(const NetworkMap& a, const NetworkMap& b) {
    auto peersEqual = [](const PeerNode& x, const PeerNode& y) {
        return x.ID == y.ID && x.Name == y.Name && x.PublicKey == y.PublicKey && x.Endpoints == y.Endpoints &&
               x.Addresses == y.Addresses && x.Routes == y.Routes && x.ExitNode == y.ExitNode &&
               x.HomeRelay == y.HomeRelay;
    };
    auto relaysEqual = [](const RelayNode& x, const RelayNode& y) {
        return x.ID == y.ID && x.Address == y.Address && x.Region == y.Region && x.PublicKey == y.PublicKey;
    };
    auto recordsEqual = [](const DNSRecord& x, const DNSRecord& y) { return x.Name == y.Name && x.Value == y.Value; };
    return a.SelfName == b.SelfName && a.Addresses == b.Addresses && a.Resolvers == b.Resolvers &&
           a.Domains == b.Domains && a.HomeRelay == b.HomeRelay &&
           std::equal(a.Relays.begin(), a.Relays.end(), b.Relays.begin(), b.Relays.end(), relaysEqual) &&
           std::equal(a.Peers.begin(), a.Peers.end(), b.Peers.begin(), b.Peers.end(), peersEqual) &&
           std::equal(a.ExtraRecords.begin(), a.ExtraRecords.end(), b.ExtraRecords.begin(),
                      b.ExtraRecords.end(), recordsEqual);
}

Result<NetworkMap> ParseNetworkMap(std::string_view text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return errors::New("malformed network map: not JSON");
    Result<NetworkMap> m = ParseMapObject(j);
    if (!m) return gofmt::Errorf("malformed network map: %v", m.Err());
    return m;
}

Task<Result<net::ConnPtr>> ClientTLS(ContextPtr ctx, net::ConnPtr conn, std::string host,
                                     stdtls::CertPoolPtr roots, std::vector<std::string> alpn) {
    auto cfg = std::make_shared<stdtls::Config>();
    // The name the server's certificate is checked against, so host is passed without a port.
    cfg->ServerName = host;
    cfg->RootCAs = std::move(roots);
    cfg->NextProtos = std::move(alpn);
    stdtls::ConnPtr t = stdtls::Client(conn, cfg);
    if (Error err = co_await stdtls::UnderContext(ctx, t, t->Handshake(ctx))) {
        (void)conn->Close();
        co_return err;
    }
    co_return net::ConnPtr(t);
}

Result<ControlClientPtr> NewHTTPControlClient(const std::string& url, DialFunc dial, stdtls::CertPoolPtr roots) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return gofmt::Errorf("invalid control URL %q", url);
    // Schemes are case-insensitive, so "HTTPS" is accepted as well.
    const std::string scheme = Lower(std::string(parsed->scheme()));
    // host_address() gives an IPv6 literal without its brackets, the form ParseAddr takes;
    // JoinHostPort builds the bracketed form again.
    std::string host(parsed->host_address());
    if (host.empty() || (scheme != "http" && scheme != "https")) return gofmt::Errorf("invalid control URL %q", url);
    std::string port(parsed->port());
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    if (scheme == "http") {
        // The auth key and the node's credential travel in these requests.
        Result<netip::Addr> a = netip::ParseAddr(host);
        // Names are not looked up here: one other than "localhost" fails to parse as an address
        // and is refused, wherever it might resolve to.
        if (host != "localhost" && (!a || !a->IsLoopback())) {
            return gofmt::Errorf("control URL %q: plain http is allowed to a loopback address only", url);
        }
    }
    // The path stays percent-encoded, as the request line needs it. Trailing slashes go, so
    // "/api/" becomes "/api" and "/" becomes empty.
    std::string prefix(parsed->encoded_path());
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return ControlClientPtr(
        std::make_shared<HTTPControlClient>(scheme == "https", host, port, prefix, std::move(dial), std::move(roots)));
}

}  // namespace core::tailscale
