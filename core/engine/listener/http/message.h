#pragma once

// HTTP/1.x message heads as the proxy reads and writes them: a bounded head reader over a buffered
// connection, the request and response head parsers, and header lists that keep order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/bufio.h"

namespace core::httplistener {

using runtime::Task;

// A head larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderCount = 256;

extern const Error ErrHeadTooLarge;  // "http: request header too large"
extern const Error ErrMalformed;     // "http: malformed message"

// Name in canonical form ("Proxy-Connection"); values in arrival order.
class Header {
  public:
    // The first value of the name, or empty.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    void Add(std::string name, std::string value);
    // Replaces every value of the name with one.
    void Set(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type"; names with bytes outside a token stay unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct URL {
    std::string scheme;  // lower case; empty for origin form
    std::string host;    // authority as given (may carry a port)
    std::string path;    // path and query ("/" when absent in absolute form)
};

struct Request {
    std::string method;
    std::string target;  // the request target as sent
    URL url;
    int major = 1, minor = 1;
    Header header;
    std::string host;  // the Host header, else the URL's host
    // Body framing: chunked, or a length (-1 for none stated).
    bool chunked = false;
    int64_t contentLength = 0;
    // The client ends its connection after the answer: it said close, or it speaks HTTP/1.0 and
    // did not say keep-alive.
    bool close = false;
};

struct Response {
    int major = 1, minor = 1;
    int status = 0;
    std::string reason;
    Header header;
    bool chunked = false;
    int64_t contentLength = -1;  // -1: until the end of the stream (unless there is no body)
    bool close = false;          // the connection ends after this response
};

// Parse a complete head (request or status line, header lines, the empty line).
Result<Request> ParseRequestHead(std::string_view head);
Result<Response> ParseResponseHead(std::string_view head);

// Reads one head from the connection: ErrHeadTooLarge beyond kMaxHeadBytes, the read error, or the
// head's text (the bytes after it stay buffered).
Task<Result<std::string>> ReadHead(net::BufferedConn& conn);

// The standard reason phrase of a status code; empty for an unknown one.
std::string_view StatusText(int code);

// "Upgrade" among the comma-separated values of Connection.
bool isUpgradeRequest(const Header& header);
void removeProxyHeaders(Header& header);
void removeHopByHopHeaders(Header& header);

}  // namespace core::httplistener
