#include "core/engine/adapter/outbound/http.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"

namespace core::adapter::outbound {

namespace {

constexpr std::string_view kUserAgent = "http-client/1.1";
constexpr size_t kReadSize = 4096;

using Header = std::vector<std::pair<std::string, std::string>>;

// A later value of a name replaces the earlier one; names are compared exactly.
void setHeader(Header& h, std::string name, std::string value) {
    for (auto& [n, v] : h) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    h.emplace_back(std::move(name), std::move(value));
}

// Spaces and control characters would end the request line early, or start another line.
bool validToken(std::string_view s, std::string_view alsoBad = {}) {
    if (s.empty()) return false;
    for (char c : s) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || alsoBad.find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// A line break inside a value would start a header line of its own; it becomes a space.
std::string oneLine(std::string value) {
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return value;
}

std::string_view trimCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct statusLine {
    int code = 0;
    std::string status;  // code and reason phrase as received
};

Result<statusLine> parseStatusLine(std::string_view line) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return gofmt::Errorf("malformed HTTP response %q", std::string(line));
    std::string_view proto = line.substr(0, sp);
    std::string_view status = line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    std::string_view codeText = status.substr(0, status.find(' '));
    if (codeText.size() != 3 || !isDigit(codeText[0]) || !isDigit(codeText[1]) || !isDigit(codeText[2]))
        return gofmt::Errorf("malformed HTTP status code %q", std::string(codeText));
    if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || !isDigit(proto[5]) || proto[6] != '.' ||
        !isDigit(proto[7]))
        return gofmt::Errorf("malformed HTTP version %q", std::string(proto));
    return statusLine{.code = (codeText[0] - '0') * 100 + (codeText[1] - '0') * 10 + (codeText[2] - '0'),
                      .status = std::string(status)};
}

// One complete header line (without its end); first tells whether it is the first of the block.
Error checkHeaderLine(std::string_view line, bool first) {
    if (line.front() == ' ' || line.front() == '\t') {
        if (first) return gofmt::Errorf("malformed MIME header initial line: %s", std::string(line));
        return {};  // a continuation of the previous field
    }
    if (line.find(':') == std::string_view::npos)
        return gofmt::Errorf("malformed MIME header line: %s", std::string(line));
    return {};
}

struct responseHead {
    statusLine status;
    std::vector<uint8_t> surplus;  // tunnelled bytes that came with the head
};

// Reads the response head in reads of kReadSize, each line checked as soon as it is complete, so
// a garbage answer fails at once and an endless one at the bound.
Task<Result<responseHead>> readResponseHead(net::Conn& conn) {
    std::string buf;
    size_t lineStart = 0;
    int lines = 0;
    responseHead head;
    for (;;) {
        for (size_t eol; (eol = buf.find('\n', lineStart)) != std::string::npos; lineStart = eol + 1) {
            std::string_view line = trimCR(std::string_view(buf).substr(lineStart, eol - lineStart));
            if (lines == 0) {
                Result<statusLine> s = parseStatusLine(line);
                if (!s) co_return s.Err();
                head.status = std::move(*s);
            } else if (line.empty()) {
                head.surplus.assign(buf.begin() + static_cast<std::ptrdiff_t>(eol + 1), buf.end());
                co_return head;
            } else if (Error err = checkHeaderLine(line, lines == 1)) {
                co_return err;
            }
            ++lines;
        }
        if (buf.size() >= kMaxConnectResponseHead)
            co_return gofmt::Errorf("http: proxy response head exceeded %d bytes",
                                    static_cast<int64_t>(kMaxConnectResponseHead));
        const size_t have = buf.size();
        buf.resize(have + kReadSize);
        net::IoResult r =
            co_await conn.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()) + have, kReadSize));
        buf.resize(have + r.n);
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF) && !buf.empty()) co_return errors::ErrUnexpectedEOF;
            co_return r.err;
        }
    }
}

}  // namespace

Http::Http(Base base, HttpOption option, TLSConfigPtr tlsConfig)
    : streamProxy(std::move(base), option.DialerProxy),
      user_(option.UserName),
      pass_(option.Password),
      tlsConfig_(std::move(tlsConfig)),
      option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Result<std::shared_ptr<Http>> NewHttp(HttpOption option) {
    TLSConfigPtr tlsConfig;
    if (option.TLS) {
        Result<TLSConfigPtr> c =
            newProxyTLSConfig(tlsSettingsOf(option, option.SNI.empty() ? option.Server : option.SNI));
        if (!c) return c.Err();
        tlsConfig = std::move(*c);
    }
    Base base =
        NewBase(proxySettings(option.Name, AdapterType::Http, option, option.Server, option.Port, false));
    return std::make_shared<Http>(std::move(base), std::move(option), std::move(tlsConfig));
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
    Result<net::ConnPtr> c = co_await proxyTLS(ctx, std::move(conn), tlsConfig_, Addr());
    if (!c) co_return c.Err();
    co_return co_await shakeHandContext(std::move(ctx), std::move(*c), std::move(metadata));
}

Task<Result<net::ConnPtr>> Http::shakeHandContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata) {
    const std::string target = metadata->RemoteAddress();
    if (!validToken(target)) co_return errors::New("http: invalid Host header");
    Header header;
    setHeader(header, "User-Agent", std::string(kUserAgent));
    setHeader(header, "Proxy-Connection", "Keep-Alive");
    setHeader(header, "Host", target);
    for (const auto& [name, value] : option_.Headers) {
        if (!validToken(name, ":")) co_return gofmt::Errorf("invalid header field name %q", name);
        setHeader(header, name, oneLine(value));
    }
    if (!user_.empty() && !pass_.empty())
        setHeader(header, "Proxy-Authorization",
                  "Basic " + base64::Encode(base64::Encoding::kStd, user_ + ":" + pass_));

    net::ContextDoneFunc done = net::SetupContextForConn(ctx, conn);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : header) request += name + ": " + value + "\r\n";
    request += "\r\n";

    Error err;
    Result<responseHead> head = errors::ErrEOF;
    net::IoResult w =
        co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    if (w.err) {
        err = w.err;
    } else {
        head = co_await readResponseHead(*conn);
        if (!head) {
            err = head.Err();
        } else {
            const int code = head->status.code;
            if (code == 407) {
                err = errors::New("HTTP need auth");
            } else if (code == 405) {
                err = errors::New("CONNECT method not allowed by proxy");
            } else if (code >= 500) {
                err = errors::New(head->status.status);
            } else if (code != 200) {
                err = gofmt::Errorf("can not connect remote err code: %d", static_cast<int64_t>(code));
            }
        }
    }
    co_await done(&err);
    if (err) co_return err;
    if (head->surplus.empty()) co_return conn;
    co_return net::NewCachedConn(std::move(conn), std::move(head->surplus));
}

}  // namespace core::adapter::outbound
