#include "core/engine/transport/ssr/obfs/obfs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/ssr/obfs/internal.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace core::ssr::obfs {

size_t TakeFront(std::vector<uint8_t>& held, std::span<uint8_t> p) {
    const size_t n = std::min(held.size(), p.size());
    std::memcpy(p.data(), held.data(), n);
    held.erase(held.begin(), held.begin() + ptrdiff_t(n));
    if (held.empty()) tools::ReleaseBuffer(held);
    return n;
}

namespace {

class plain final : public Obfs {
  public:
    net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

class httpObfs final : public Obfs, public std::enable_shared_from_this<httpObfs> {
  public:
    httpObfs(Base base, bool post) : base(std::move(base)), post(post) {}
    net::ConnPtr StreamConn(net::ConnPtr c) const override;
    const Base base;
    const bool post;
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::vector<std::string_view> splitComma(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(',');
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

class httpConn final : public PassConn {
  public:
    httpConn(net::ConnPtr inner, std::shared_ptr<const httpObfs> obfs)
        : PassConn(std::move(inner)), obfs_(std::move(obfs)) {}

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (hasSentHeader_) co_return co_await inner_->Write(p);
        const Base& base = obfs_->base;
        const size_t n = p.size();
        size_t h = n;
        if (int64_t(n) - base.IVSize - 30 > 64) h = size_t(base.IVSize) + 30 + tools::RandIntn(65);
        std::string_view hosts = base.Host;
        bool hasCustom = false;
        std::string block;
        if (!base.Param.empty()) {
            std::string_view param = base.Param;
            size_t hash = param.find('#');
            if (hash != std::string_view::npos) {
                hosts = param.substr(0, hash);
                block =
                    replaceAll(replaceAll(std::string(param.substr(hash + 1)), "\n", "\r\n"), "\\n", "\r\n");
                hasCustom = true;
            } else {
                hosts = param;
            }
        }
        std::vector<std::string_view> list = splitComma(hosts);
        std::string_view host = list[tools::RandIntn(list.size())];

        static const char kHex[] = "0123456789abcdef";
        std::string req = obfs_->post ? "POST /" : "GET /";
        req.reserve(n * 3 + 512);
        for (size_t i = 0; i < h; i++) {
            req += '%';
            req += kHex[p[i] >> 4];
            req += kHex[p[i] & 15];
        }
        req += " HTTP/1.1\r\nHost: ";
        req += host;
        if (base.Port != 80) req += ":" + std::to_string(base.Port);
        req += "\r\n";
        if (hasCustom) {
            req += block;
            req += "\r\n\r\n";
        } else {
            const auto& agents = UserAgents();
            req += "User-Agent: " + agents[tools::RandIntn(agents.size())];
            req +=
                "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
            if (obfs_->post) {
                static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
                req += "Content-Type: multipart/form-data; boundary=";
                for (int i = 0; i < 32; i++) req += kAlnum[tools::RandIntn(62)];
                req += "\r\n";
            }
            req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
        }
        req.append(reinterpret_cast<const char*>(p.data()) + h, n - h);
        net::IoResult w =
            co_await inner_->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
        if (w.err) co_return net::IoResult{0, w.err};
        hasSentHeader_ = true;
        co_return net::IoResult{n, Error()};
    }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (!buf_.empty()) co_return net::IoResult{TakeFront(buf_, p), Error()};
        if (hasRecvHeader_) co_return co_await inner_->Read(p);
        pool::Bytes b = pool::Get(kReadBuffer);
        net::IoResult r = co_await inner_->Read(b.span());
        if (r.n == 0) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, r.err ? r.err : errors::ErrEOF};
        }
        std::string_view got(reinterpret_cast<const char*>(b.data()), r.n);
        const size_t end = got.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, errors::ErrEOF};
        }
        hasRecvHeader_ = true;
        buf_.assign(b.data() + end + 4, b.data() + r.n);
        (void)pool::Put(std::move(b));
        // An empty read would read as the end to the layers above: wait for the payload instead.
        if (buf_.empty()) co_return co_await inner_->Read(p);
        co_return net::IoResult{TakeFront(buf_, p), Error()};
    }

    Task<Error> WaitReadable() override {
        if (!buf_.empty()) co_return Error();
        co_return co_await inner_->WaitReadable();
    }
    // Only once the response head is behind: before, the caller reads waiting.
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (!buf_.empty()) return {TakeFront(buf_, p), Error()};
        if (!hasRecvHeader_) return {0, net::ErrUnsupported};
        return inner_->TryRead(p);
    }

  private:
    std::shared_ptr<const httpObfs> obfs_;
    bool hasSentHeader_ = false;  // writer
    bool hasRecvHeader_ = false;  // reader
    std::vector<uint8_t> buf_;    // reader: payload behind the response head
};

net::ConnPtr httpObfs::StreamConn(net::ConnPtr c) const {
    return std::make_shared<httpConn>(std::move(c), shared_from_this());
}

struct Registered {
    int overhead;
    std::function<ObfsPtr(const Base&)> make;
};

const std::vector<std::pair<std::string_view, Registered>>& registry() {
    static const std::vector<std::pair<std::string_view, Registered>> r = {
        {"plain", {0, [](const Base&) { return ObfsPtr(std::make_shared<plain>()); }}},
        {"http_simple", {0, [](const Base& b) { return ObfsPtr(std::make_shared<httpObfs>(b, false)); }}},
        {"http_post", {0, [](const Base& b) { return ObfsPtr(std::make_shared<httpObfs>(b, true)); }}},
        {"random_head", {0, NewRandomHead}},
        {"tls1.2_ticket_auth", {5, NewTLS12Ticket}},
        {"tls1.2_ticket_fastauth", {5, NewTLS12Ticket}},
    };
    return r;
}

}  // namespace

Result<Picked> PickObfs(std::string_view name, const Base& base) {
    for (const auto& [n, reg] : registry()) {
        if (n == name) return Picked{reg.make(base), reg.overhead};
    }
    return gofmt::Errorf("Obfs %s not supported", name);
}

const std::vector<std::string>& UserAgents() {
    // Chrome on the systems it mostly runs on, 250 in all: ten systems by twenty-five releases.
    static const std::vector<std::string> table = [] {
        static const char* kSystems[] = {
            "Windows NT 10.0; Win64; x64",
            "Windows NT 10.0; WOW64",
            "Windows NT 6.1; Win64; x64",
            "Windows NT 6.1; WOW64",
            "Windows NT 6.3; Win64; x64",
            "Windows NT 6.2; Win64; x64",
            "Windows NT 10.0",
            "X11; Linux x86_64",
            "Macintosh; Intel Mac OS X 10_13_3",
            "Linux; Android 8.0.0; Pixel 2 XL Build/OPD1.170816.004",
        };
        static const char* kBuilds[] = {
            "65.0.3325.162", "65.0.3325.181", "64.0.3282.186", "64.0.3282.167", "64.0.3282.140",
            "63.0.3239.132", "63.0.3239.108", "63.0.3239.84",  "62.0.3202.94",  "62.0.3202.89",
            "62.0.3202.75",  "61.0.3163.100", "61.0.3163.91",  "61.0.3163.79",  "60.0.3112.113",
            "60.0.3112.101", "60.0.3112.90",  "59.0.3071.115", "59.0.3071.109", "59.0.3071.104",
            "58.0.3029.110", "58.0.3029.96",  "58.0.3029.81",  "57.0.2987.133", "57.0.2987.110",
        };
        std::vector<std::string> t;
        for (const char* system : kSystems) {
            for (const char* build : kBuilds) {
                const bool mobile = std::string_view(system).starts_with("Linux; Android");
                t.push_back(std::string("Mozilla/5.0 (") + system +
                            ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + build +
                            (mobile ? " Mobile" : "") + " Safari/537.36");
            }
        }
        return t;
    }();
    return table;
}

}  // namespace core::ssr::obfs
