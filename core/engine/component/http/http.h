#pragma once

// The core's own outgoing HTTP requests (rule sets, provider payloads, geodata, updates): each goes
// as an inner connection through the tunnel, so the rules decide how it leaves the machine, or is
// dialled directly while the tunnel cannot take it. HTTPS runs on the standard TLS stack with the
// trust settings of component/ca. The HTTP engine stays in http.cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ca/ca.h"

namespace core::http {

using runtime::Task;

// Header values by canonical name ("Content-Type"), each name's values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type": each dash-separated word capitalised, the rest lower case.
// Names with characters outside a token stay as they are.
std::string CanonicalHeaderKey(std::string_view name);

struct option {
    std::string specialProxy;  // route through this proxy
    ca::Option caOption;       // trust settings of the TLS layer
};
using Option = std::function<void(option&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option caOption);

// The process-wide User-Agent, sent when the caller gives none; empty until set (no header then).
void SetUA(std::string ua);
std::string UA();

// A response body, read from the connection as the caller asks. Close ends the connection; the
// caller always closes.
class Body {
  public:
    virtual ~Body() = default;
    // n > 0 bytes, or ErrEOF at the end of the body, or the error that cut it.
    virtual Task<net::IoResult> Read(std::span<uint8_t> p) = 0;
    virtual void Close() = 0;
};

struct Response {
    int StatusCode = 0;
    std::string Status;  // "200 OK"
    http::Header Header;
    int64_t ContentLength = -1;  // -1: unknown
    std::shared_ptr<http::Body> Body;
};
using ResponsePtr = std::shared_ptr<Response>;

// Sends one request and returns the response once its header is in. The method is upper-cased;
// redirects are followed up to 10 times; the caller's context bounds the request and the body.
Task<Result<ResponsePtr>> HttpRequest(runtime::ContextPtr ctx, std::string url, std::string method,
                                      Header header, std::optional<std::string> body,
                                      std::vector<Option> options = {});

}  // namespace core::http
