#pragma once

// The carrier traffic generator and the HTTP clients it and the enrolment check run over one
// stream.

#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/transport/tlsmirror/tlsmirror.h"

namespace core::tlsmirror {

struct trafficRequest {
    std::string method, host, path;                            // host as the URL's authority
    std::vector<std::pair<std::string, std::string>> headers;  // canonical names
    Bytes body;
    std::string scheme = "https";
};

struct trafficResponse {
    int status = 0;
    Bytes body;  // only when asked to keep it
};

// One HTTP client over one stream: "h2" with prior knowledge, "http/1.1" (or "") one request after
// another; any other ALPN fails with "tlsmirror: unknown carrier ALPN %q".
class trafficHTTPTransport {
  public:
    virtual ~trafficHTTPTransport() = default;
    // Sends the request and reads the response; the body is read to its end (kept when keepBody),
    // or, with drainLater, in a task of its own.
    virtual Task<Result<trafficResponse>> RoundTrip(trafficRequest req, bool keepBody, bool drainLater) = 0;
};
Result<std::unique_ptr<trafficHTTPTransport>> newTrafficHTTPTransport(net::ConnPtr conn,
                                                                      const std::string& alpn);

// Go's canonical header name: each dash-separated word capitalised.
std::string canonicalHeaderKey(std::string name);

Result<int> chooseNextTrafficStep(int index, const TrafficStep& step);

Task<void> runTrafficGenerator(runtime::ContextPtr ctx, net::ConnPtr tlsConn, const TrafficGenerator* gen,
                               std::string alpn, std::shared_ptr<runtime::Event> ready,
                               std::shared_ptr<runtime::Event> recall);

}  // namespace core::tlsmirror
