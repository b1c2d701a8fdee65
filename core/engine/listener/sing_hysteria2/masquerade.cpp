#include "core/engine/listener/sing_hysteria2/masquerade.h"

#include <boost/url/parse.hpp>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/listener/inner/inner.h"

namespace core::sing_hysteria2 {

using runtime::Task;

namespace {

namespace fs = std::filesystem;

http3::Response status(int code, std::string text = {}) {
    http3::Response r;
    r.StatusCode = code;
    if (!text.empty()) {
        r.Header.push_back({"content-type", "text/plain; charset=utf-8"});
        r.Body = std::move(text);
    }
    return r;
}

std::string contentType(const fs::path& p) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},         {".xml", "text/xml; charset=utf-8"},
    };
    std::string ext = textcase::ToLower(p.extension().string());
    for (auto [e, t] : kTypes)
        if (ext == e) return t;
    return "application/octet-stream";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request path without its query, percent-decoded; none when it is malformed or has a NUL.
std::optional<std::string> decodedPath(std::string_view path) {
    path = path.substr(0, path.find('?'));
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
        char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size()) return std::nullopt;
            int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = char(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// Reads the file the request names below root, off the loops.
http3::Response serveFile(const std::string& root, const std::string& requestPath, size_t maxBytes) {
    auto path = decodedPath(requestPath);
    if (!path || path->empty() || (*path)[0] != '/') return status(400, "400 bad request\n");
    for (const auto& seg : fs::path(*path)) {
        if (seg == "..") return status(404, "404 page not found\n");
    }
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) return status(404, "404 page not found\n");
    fs::path want = base / fs::path(*path).relative_path();
    // Links are followed only where they stay below root.
    fs::path real = fs::canonical(want, ec);
    if (ec) return status(404, "404 page not found\n");
    auto inside = [&](const fs::path& p) {
        auto rel = p.lexically_relative(base);
        return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
    };
    if (real != base && !inside(real)) return status(404, "404 page not found\n");
    if (fs::is_directory(real, ec)) {
        real = fs::canonical(real / "index.html", ec);
        if (ec || (real != base && !inside(real))) return status(404, "404 page not found\n");
    }
    if (!fs::is_regular_file(real, ec)) return status(404, "404 page not found\n");
    auto size = fs::file_size(real, ec);
    if (ec || size > maxBytes) return status(500, "500 internal server error\n");
    std::ifstream in(real, std::ios::binary);
    if (!in) return status(403, "403 forbidden\n");
    http3::Response r;
    r.StatusCode = 200;
    r.Body.resize(size);
    in.read(r.Body.data(), std::streamsize(size));
    r.Body.resize(size_t(in.gcount()));
    r.Header.push_back({"content-type", contentType(real)});
    r.Header.push_back({"content-length", std::to_string(r.Body.size())});
    return r;
}

// HTTP/1.1 through the core: one request with "Connection: close", the answer read to its end.
Task<Result<http3::Response>> forward(constant::TunnelPtr tunnel, std::string scheme, std::string hostPort,
                                      std::string requestLine, http3::Request req) {
    auto c = inner::HandleTcp(tunnel, hostPort, "");
    if (!c) co_return c.Err();
    net::ConnPtr conn = *c;
    if (scheme == "https") {
        // The upstream's certificate is checked against the system's roots for its host name.
        auto cfg = std::make_shared<stdtls::Config>();
        std::string host = hostPort.substr(0, hostPort.rfind(':'));
        if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
        cfg->ServerName = host;
        cfg->NextProtos = {"http/1.1"};
        auto tlsConn = stdtls::Client(conn, cfg);
        auto [hctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(10));
        Error err = co_await tlsConn->Handshake(hctx);
        cancel();
        if (err) {
            (void)conn->Close();
            co_return err;
        }
        conn = tlsConn;
    }
    std::string head = requestLine;
    std::string host = req.Authority;
    if (const std::string* h = http3::FindHeader(req.Header, "host")) host = *h;
    head += "Host: " + host + "\r\n";
    for (const http3::Header& h : req.Header) {
        std::string name = textcase::ToLower(h.Name);
        if (name == "host" || name == "connection" || name == "content-length" || name == "transfer-encoding")
            continue;
        if (h.Value.find_first_of("\r\n") != std::string::npos) continue;
        head += h.Name + ": " + h.Value + "\r\n";
    }
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT")
        head += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    head += req.Body;
    net::IoResult w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (w.err) {
        (void)conn->Close();
        co_return w.err;
    }
    std::string all;
    std::vector<uint8_t> buf(16384);
    constexpr size_t kMax = 64 * 1024 * 1024;
    for (;;) {
        net::IoResult r = co_await conn->Read(buf);
        all.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (all.size() > kMax) {
            (void)conn->Close();
            co_return errors::New("masquerade: upstream answer too large");
        }
        if (r.err) break;
    }
    (void)conn->Close();
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || !all.starts_with("HTTP/1.")) co_return errors::New("masquerade: bad upstream answer");
    http3::Response resp;
    size_t sp = all.find(' ');
    if (sp == std::string::npos || sp + 4 > end) co_return errors::New("masquerade: bad upstream answer");
    resp.StatusCode = std::atoi(all.substr(sp + 1, 3).c_str());
    bool chunked = false;
    size_t at = all.find("\r\n") + 2;
    while (at < end) {
        size_t eol = all.find("\r\n", at);
        std::string line = all.substr(at, eol - at);
        at = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = textcase::ToLower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "transfer-encoding") {
            chunked = textcase::ToLower(value).find("chunked") != std::string::npos;
            continue;
        }
        if (name == "content-length" || name == "connection" || name == "keep-alive") continue;
        resp.Header.push_back({name, value});
    }
    std::string body = all.substr(end + 4);
    if (chunked) {
        std::string plain;
        size_t p = 0;
        for (;;) {
            size_t eol = body.find("\r\n", p);
            if (eol == std::string::npos) co_return errors::New("masquerade: bad chunked body");
            size_t n = std::strtoul(body.substr(p, eol - p).c_str(), nullptr, 16);
            p = eol + 2;
            if (n == 0) break;
            if (p + n > body.size()) co_return errors::New("masquerade: bad chunked body");
            plain.append(body, p, n);
            p += n + 2;
        }
        body = std::move(plain);
    }
    resp.Body = std::move(body);
    co_return resp;
}

}  // namespace

http3::Handler NewFileMasquerade(std::string root, size_t maxBytes) {
    return [root, maxBytes](http3::Request req, http3::RequestInfo) -> Task<http3::Response> {
        std::string path = req.Path;
        auto read = [root, path, maxBytes] { return serveFile(root, path, maxBytes); };
        http3::Response r = co_await runtime::Blocking(std::move(read));
        if (req.Method == "HEAD") r.Body.clear();
        co_return r;
    };
}

http3::Handler NewProxyMasquerade(std::string scheme, std::string host, std::string basePath, std::string baseQuery,
                                  constant::TunnelPtr tunnel) {
    return [scheme, host, basePath, baseQuery, tunnel](http3::Request req, http3::RequestInfo) -> Task<http3::Response> {
        std::string path = req.Path, query;
        if (size_t q = path.find('?'); q != std::string::npos) {
            query = path.substr(q + 1);
            path.resize(q);
        }
        // The URL's path in front of the request's, with one slash between.
        std::string joined = basePath;
        if (!joined.empty() && joined.back() == '/' && path.starts_with("/")) joined.pop_back();
        joined += path;
        if (joined.empty()) joined = "/";
        std::string q = baseQuery.empty() ? query : query.empty() ? baseQuery : baseQuery + "&" + query;
        if (!q.empty()) joined += "?" + q;
        if (joined.find_first_of("\r\n ") != std::string::npos) co_return status(400, "400 bad request\n");
        std::string line = req.Method + " " + joined + " HTTP/1.1\r\n";
        std::string hostPort = host;
        if (hostPort.find(':') == std::string::npos || (hostPort.starts_with("[") && hostPort.back() == ']'))
            hostPort += scheme == "https" ? ":443" : ":80";
        auto r = co_await forward(tunnel, scheme, hostPort, line, std::move(req));
        if (!r) co_return status(502);
        co_return std::move(*r);
    };
}

Result<http3::Handler> NewMasquerade(const std::string& url, constant::TunnelPtr tunnel) {
    if (url.empty()) return http3::Handler{};
    boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(url);
    if (!u) return errors::New("parse masquerade URL: " + u.error().message());
    std::string scheme = std::string(u->scheme());
    if (scheme == "file") return NewFileMasquerade(std::string(u->path()));
    if (scheme == "http" || scheme == "https") {
        return NewProxyMasquerade(scheme, std::string(u->encoded_host_and_port()), std::string(u->encoded_path()),
                                  std::string(u->encoded_query()), std::move(tunnel));
    }
    return errors::New("unknown masquerade URL scheme: " + scheme);
}

}  // namespace core::sing_hysteria2
