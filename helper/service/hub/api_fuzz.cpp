// Hostile requests through the whole API short of its actions: the HTTP reader with the server's
// limits, then the routing and the decoders of query and body, and the answers built from what
// they decoded (texts from outside end up in the JSON answers).

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "helper/service/hub/api.h"
#include "helper/service/hub/core_process.h"
#include "helper/service/hub/log_ring.h"
#include "helper/service/hub/utf8.h"

namespace http = boost::beast::http;

namespace helper::hub {

// The target links no generated digest.
std::string_view BuiltinCoreSha256() {
    return "0000000000000000000000000000000000000000000000000000000000000000";
}

}  // namespace helper::hub

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace helper::hub;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)error_reply("internalError", in, 5, 500);
    (void)ping_reply(false, std::string(in));
    (void)ValidUtf8(in);
    if (size == 0) return 0;
    boost::beast::flat_buffer buffer;
    auto b = buffer.prepare(size);
    std::memcpy(b.data(), data, size);
    buffer.commit(size);
    // Requests one after another, as on a kept-alive connection.
    for (int i = 0; i < 8 && buffer.size() > 0; ++i) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        parser.eager(true);
        boost::beast::error_code ec;
        for (;;) {
            const size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec || parser.is_done() || used == 0) break;
        }
        if (ec == http::error::need_more || (!ec && !parser.is_done())) {
            ec = {};
            parser.put_eof(ec);
        }
        if (ec || !parser.is_done()) break;
        auto& req = parser.get();
        Request request{std::string(req.method_string()), std::string(req.target()), std::nullopt,
                        std::move(req.body())};
        if (auto it = req.find(http::field::content_type); it != req.end())
            request.contentType = std::string(it->value());
        Routed routed = RouteRequest(request);
        if (auto* start = std::get_if<StartParams>(&routed)) {
            (void)start_reply(start->sessionId, 1);
            (void)StartTaskFailed(start->address);
        } else if (auto* stop = std::get_if<StopParams>(&routed)) {
            (void)stop_reply(stop->sessionId, true, stop->sessionId, 200);
        } else if (auto* ping = std::get_if<PingQuery>(&routed)) {
            (void)ping_reply(true, ping->coreSha256);
        }
    }
    return 0;
}
