#pragma once

// The wire contract of the helper's HTTP API without the HTTP server: answers and their builders,
// the routing of a request, and the decoding of its query and body. The server (server.cpp) feeds
// requests in and writes the answers out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace helper::hub {

inline constexpr std::string_view kProtocolHeader = "x-zelkvarnel-helper-protocol";
inline constexpr std::string_view kProtocolVersion = "6";
inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// What the server reads of a request at most; legitimate requests are a few hundred bytes.
inline constexpr size_t kHeaderLimit = 8 * 1024;
inline constexpr size_t kBodyLimit = 16 * 1024;

// One answer.
struct Reply {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    bool protocolHeader = false;  // x-zelkvarnel-helper-protocol: 6
    bool noStore = false;         // Cache-Control: no-store
};

Reply error_reply(std::string_view code, std::string_view message, std::optional<int32_t> osError,
                  unsigned status);
Reply start_reply(std::string_view sessionId, uint32_t pid);
Reply stop_reply(std::string_view sessionId, bool stopped, std::optional<std::string_view> reason,
                 unsigned status);
// 200 with the helper's path when found, else 409 with the failure's text; both with the protocol
// header.
Reply ping_reply(bool found, std::string text);
void set_protocol_header(Reply& reply);
Reply logs_reply();

// A request as the server read it.
struct Request {
    std::string method;
    std::string target;  // path and query
    std::optional<std::string> contentType;
    std::string body;
};

struct PingQuery {
    std::string coreSha256;
};
struct StartParams {
    std::string address;
    std::string sessionId;
};
struct StopParams {
    std::string sessionId;
};
struct LogsRequest {};

// What a request asks for: one of the routes with its decoded input, or an answer at once (a
// refusal).
using Routed = std::variant<Reply, PingQuery, StartParams, StopParams, LogsRequest>;
Routed RouteRequest(const Request& request);

// Decoders, exposed for tests.
std::optional<PingQuery> DecodePingQuery(std::string_view target);
bool IsJsonContentType(std::string_view value);
std::optional<StartParams> DecodeStartParams(std::string_view body);
std::optional<StopParams> DecodeStopParams(std::string_view body);

// The answers of a handler task that ended without an answer.
Reply PingTaskFailed(std::string_view what);
Reply StartTaskFailed(std::string_view what);
Reply StopTaskFailed(std::string_view what);

}  // namespace helper::hub
