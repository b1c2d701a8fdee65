// The client against hostile servers: the first input line is the URL, the rest the answers of
// the connections the request opens, one after another, separated by two zero bytes (so redirects,
// with their Location, run as far as the answers go). Every connection goes through the tunnel,
// which here serves the answers; nothing is dialled.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/http/http.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/inner/inner.h"

namespace {

using namespace core;

class AnsweringTunnel final : public constant::Tunnel {
  public:
    std::deque<std::string> answers;

    runtime::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
        std::string answer;
        if (!answers.empty()) {
            answer = std::move(answers.front());
            answers.pop_front();
        }
        // The request's head first: the client writes it before it reads.
        std::string head;
        uint8_t b[2048];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 1 << 16) {
            net::IoResult r = co_await conn->Read(b);
            if (r.err || r.n == 0) break;
            head.append(reinterpret_cast<const char*>(b), r.n);
        }
        (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
        (void)conn->Close();
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
    constant::NatTable& NatTable() override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string url(in.substr(0, nl));
    in.remove_prefix(nl + 1);
    auto tunnel = std::make_shared<AnsweringTunnel>();
    for (;;) {
        const size_t sep = in.find(std::string_view("\0\0", 2));
        tunnel->answers.emplace_back(in.substr(0, sep));
        if (sep == std::string_view::npos) break;
        in.remove_prefix(sep + 2);
    }
    inner::SetTunnel(tunnel);
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(5));
        http::Header header{{"accept", {"*/*"}}};
        auto resp = co_await http::HttpRequest(ctx, url, "GET", header, std::nullopt);
        if (resp) {
            uint8_t b[4096];
            size_t total = 0;
            while (total < 1 << 20) {
                net::IoResult r = co_await (*resp)->Body->Read(b);
                total += r.n;
                if (r.err) break;
            }
            (*resp)->Body->Close();
        }
        cancel();
    });
    inner::SetTunnel(nullptr);
    return 0;
}
