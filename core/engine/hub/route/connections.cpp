// Tracked connections (once or as a stream, closing), DNS questions as JSON, the DNS-over-HTTPS
// endpoint and the cache flushes.

#include <charconv>
#include <map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::route {

namespace {

constexpr size_t kDohMaxBody = 65535;
constexpr int kDohMaxAnswer = 2048;

std::optional<int64_t> parseDecimal(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

Task<void> getConnections(Request& r, ResponseWriter& w) {
    statistic::Manager& m = statistic::DefaultManager();
    if (r.Header("Upgrade") != "websocket") {
        auto encode = [&m]() -> Result<std::string> {
            std::string text;
            statistic::AppendJSON(text, m.Snapshot());
            text.push_back('\n');
            return text;
        };
        co_await renderJSONTextOffLoop(w, std::move(encode));
        co_return;
    }
    int64_t interval = 1000;
    if (std::string text = r.QueryValue("interval"); !text.empty()) {
        auto n = parseDecimal(text);
        // A zero or negative interval would spin; it is refused like a bad number.
        if (!n || *n <= 0) {
            co_await renderError(w, 400, ErrBodyInvalid);
            co_return;
        }
        interval = *n;
    }
    Result<net::ConnPtr> ws = co_await wsUpgrade(r, w);
    if (!ws) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    std::string buf;
    for (;;) {
        // Taken and encoded off the loop, as the single listing is.
        auto encode = [&m, out = std::move(buf)]() mutable {
            out.clear();
            statistic::AppendJSON(out, m.Snapshot());
            out.push_back('\n');
            return std::move(out);
        };
        buf = co_await runtime::Blocking(std::move(encode));
        Error werr = co_await wsWriteServerMessage(
            **ws, 1, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
        if (werr) co_return;
        next += std::chrono::milliseconds(interval);
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + std::chrono::milliseconds(interval);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

Task<void> closeConnection(Request& r, ResponseWriter& w) {
    auto it = r.params.find("id");
    if (it != r.params.end()) {
        if (auto t = statistic::DefaultManager().Get(it->second)) (void)t->Close();
    }
    co_await renderNoContent(w);
}

Task<void> closeAllConnections(Request&, ResponseWriter& w) {
    CloseAllConnections();
    co_await renderNoContent(w);
}

// ---- DNS as JSON ----

bool resolverEnabled() {
    resolver::ResolverPtr r = resolver::DefaultResolver();
    // Invalid answers true when the resolver is usable.
    return r && r->Invalid();
}

const std::map<std::string, uint16_t>& typeByName() {
    static const auto* m = [] {
        auto* out = new std::map<std::string, uint16_t>();
        for (uint32_t t = 1; t < 65536; ++t) {
            if (!dnsmsg::KnownRRType(static_cast<uint16_t>(t))) continue;
            out->emplace(dnsmsg::TypeToString(static_cast<uint16_t>(t)), static_cast<uint16_t>(t));
        }
        out->emplace("ANY", dnsmsg::TypeANY);
        return out;
    }();
    return *m;
}

// The length of the uncompressed wire name at the start of b; nullopt when it runs past b.
std::optional<size_t> nameLength(std::span<const uint8_t> b) {
    size_t i = 0;
    while (i < b.size()) {
        uint8_t l = b[i];
        if (l == 0) return i + 1;
        if (l > 63) return std::nullopt;
        i += 1 + l;
    }
    return std::nullopt;
}

std::optional<std::string> nameAt(std::span<const uint8_t> b, size_t& off) {
    auto n = nameLength(b.subspan(off));
    if (!n) return std::nullopt;
    Result<std::string> name = dnsmsg::WireToName(b.subspan(off, *n));
    if (!name) return std::nullopt;
    off += *n;
    return *name;
}

uint32_t be(std::span<const uint8_t> b, size_t off, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[off + i];
    return v;
}

std::string hexData(std::span<const uint8_t> b) {
    std::string out = gofmt::Sprintf("\\# %d ", b.size());
    static const char* kHex = "0123456789abcdef";
    for (uint8_t c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// The record data in presentation form.
std::string rdataText(const dnsmsg::RR& rr) {
    std::span<const uint8_t> d = rr.Data;
    size_t off = 0;
    switch (rr.Hdr.Rrtype) {
        case dnsmsg::TypeA:
        case dnsmsg::TypeAAAA: {
            netip::Addr ip = dnsmsg::RRAddr(rr);
            if (ip.IsValid()) return ip.String();
            break;
        }
        case dnsmsg::TypeCNAME:
        case dnsmsg::TypeNS:
        case dnsmsg::TypePTR:
        case dnsmsg::TypeDNAME:
            if (auto n = nameAt(d, off)) return *n;
            break;
        case dnsmsg::TypeMX:
            if (d.size() > 2) {
                off = 2;
                if (auto n = nameAt(d, off)) return gofmt::Sprintf("%d %s", be(d, 0, 2), *n);
            }
            break;
        case dnsmsg::TypeSRV:
            if (d.size() > 6) {
                off = 6;
                if (auto n = nameAt(d, off))
                    return gofmt::Sprintf("%d %d %d %s", be(d, 0, 2), be(d, 2, 2), be(d, 4, 2), *n);
            }
            break;
        case dnsmsg::TypeTXT: {
            std::string out;
            while (off < d.size()) {
                size_t l = d[off++];
                if (off + l > d.size()) return hexData(d);
                if (!out.empty()) out += " ";
                out += "\"";
                for (size_t i = 0; i < l; ++i) {
                    char c = static_cast<char>(d[off + i]);
                    if (c == '"' || c == '\\') out += '\\';
                    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
                        out += gofmt::Sprintf("\\%03d", static_cast<unsigned char>(c));
                        continue;
                    }
                    out += c;
                }
                out += "\"";
                off += l;
            }
            return out;
        }
        case dnsmsg::TypeSOA: {
            auto ns = nameAt(d, off);
            auto mbox = ns ? nameAt(d, off) : std::nullopt;
            if (mbox && off + 20 == d.size())
                return gofmt::Sprintf("%s %s %d %d %d %d %d", *ns, *mbox, be(d, off, 4), be(d, off + 4, 4),
                                      be(d, off + 8, 4), be(d, off + 12, 4), be(d, off + 16, 4));
            break;
        }
        default:
            break;
    }
    return hexData(d);
}

json records(const std::vector<dnsmsg::RR>& rrs) {
    json list = json::array();
    for (const auto& rr : rrs) {
        std::string data = rdataText(rr);
        std::erase(data, '\0');
        list.push_back(
            json{{"name", rr.Hdr.Name}, {"type", rr.Hdr.Rrtype}, {"TTL", rr.Hdr.Ttl}, {"data", data}});
    }
    return list;
}

Task<void> queryDNS(Request& r, ResponseWriter& w) {
    if (!resolverEnabled()) {
        co_await renderError(w, 500, "DNS section is disabled");
        co_return;
    }
    std::string name = r.QueryValue("name");
    std::string type = r.QueryValue("type");
    if (type.empty()) type = "A";
    auto it = typeByName().find(type);
    if (it == typeByName().end()) {
        co_await renderError(w, 400, "invalid query type");
        co_return;
    }
    dnsmsg::Msg msg;
    msg.SetQuestion(dnsmsg::Fqdn(name), it->second);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), resolver::DNSTimeout);
    resolver::ResolverPtr res = resolver::DefaultResolver();
    Result<dnsmsg::Msg> answer = co_await res->ExchangeContext(ctx, msg);
    cancel();
    if (!answer) {
        co_await renderError(w, 500, answer.Err().Message());
        co_return;
    }
    json questions = json::array();
    for (const auto& q : answer->Question)
        questions.push_back(json{{"Name", q.Name}, {"Qtype", q.Qtype}, {"Qclass", q.Qclass}});
    json out = json{{"Status", answer->Rcode},          {"Question", questions},
                    {"TC", answer->Truncated},          {"RD", answer->RecursionDesired},
                    {"RA", answer->RecursionAvailable}, {"AD", answer->AuthenticatedData},
                    {"CD", answer->CheckingDisabled}};
    if (!answer->Answer.empty()) out["Answer"] = records(answer->Answer);
    if (!answer->Ns.empty()) out["Authority"] = records(answer->Ns);
    if (!answer->Extra.empty()) out["Additional"] = records(answer->Extra);
    co_await renderJSON(w, 200, out);
}

Task<void> doh(Request& r, ResponseWriter& w) {
    if (!resolverEnabled()) {
        co_await renderText(w, 500, "DNS section is disabled");
        co_return;
    }
    std::string packet;
    if (r.method == "GET") {
        base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, r.QueryValue("dns"));
        if (d.err) {
            co_await renderText(w, 500, d.err.Message());
            co_return;
        }
        packet = std::move(d.bytes);
    } else if (r.method == "POST") {
        if (r.Header("Content-Type") != "application/dns-message") {
            co_await renderText(w, 500, "invalid content-type");
            co_return;
        }
        packet = r.body.substr(0, kDohMaxBody);
    } else {
        co_await renderText(w, 405, "method not allowed");
        co_return;
    }
    std::vector<uint8_t> target(kDohMaxAnswer);
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(5));
    Result<resolver::PacketReply> reply = co_await resolver::relayDnsPacket(
        ctx, {reinterpret_cast<const uint8_t*>(packet.data()), packet.size()}, target, kDohMaxAnswer);
    cancel();
    if (!reply) {
        co_await renderText(w, 500, reply.Err().Message());
        co_return;
    }
    w.SetHeader("Content-Type", "application/dns-message");
    (void)co_await w.Reply(
        200, std::string_view(reinterpret_cast<const char*>(reply->Bytes.data()), reply->Bytes.size()));
}

Task<void> flushFakeIPPool(Request&, ResponseWriter& w) {
    if (resolver::EnhancerPtr e = resolver::DefaultEnhancer()) {
        auto flush = [e] { return e->FlushFakeIP(); };
        Error err = co_await runtime::Blocking(std::move(flush));
        if (err) {
            co_await renderError(w, 400, err.Message());
            co_return;
        }
    }
    co_await renderNoContent(w);
}

Task<void> flushDnsCache(Request&, ResponseWriter& w) {
    resolver::ClearCache();
    co_await renderNoContent(w);
}

}  // namespace

void CloseAllConnections() {
    statistic::DefaultManager().Range([](const statistic::TrackerPtr& t) {
        if (t) (void)t->Close();
        return true;
    });
}

Handler dohHandler() { return doh; }

void addConnectionRoutes(Router& r) {
    r.Handle("GET", "/connections", true, getConnections);
    r.Handle("DELETE", "/connections", true, closeAllConnections);
    r.Handle("DELETE", "/connections/{id}", true, closeConnection);
    r.Handle("GET", "/dns/query", true, queryDNS);
    r.Handle("POST", "/cache/fakeip/flush", true, flushFakeIPPool);
    r.Handle("POST", "/cache/dns/flush", true, flushDnsCache);
}

}  // namespace core::route
