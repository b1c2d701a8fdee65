#pragma once

// The pieces of the delay test below Proxy::URLTest: the destination of a test URL and the HEAD
// exchange on one connection that the adapter dialled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/engine/constant/conn.h"

namespace core::stdtls {
struct Config;
}

namespace core::adapter {

// The TCP destination of a test URL: its port, else 443 for "https" and 80 for "http"; any other
// scheme without a port fails with "%s scheme not Support".
Result<constant::MetadataPtr> urlToMetadata(const std::string& rawURL);

namespace detail {

// The parts of a test URL that the test uses.
struct TestURL {
    std::string raw;        // as given
    std::string scheme;     // lower case
    std::string host;       // without brackets
    std::string port;       // as written; empty when absent
    std::string authority;  // host and port as written, for the Host header
    std::string target;     // path and query; "/" when empty
};
// Fails with "parse %q: ..." naming the URL.
Result<TestURL> ParseTestURL(const std::string& rawURL);

// The settings of the test's HTTP client.
inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
inline constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// The longest response head read; a longer one fails the request.
inline constexpr size_t kMaxResponseHead = 64 << 10;

// An HTTP/1.1 client whose every connection is the one it was given: requests after the first go
// over the same connection while the server keeps it open. Redirects are answers like any other.
class HeadClient {
  public:
    // tlsConfig is completed for the URL's host when the scheme is "https".
    HeadClient(TestURL url, net::ConnPtr conn, std::shared_ptr<stdtls::Config> tlsConfig);
    ~HeadClient();
    HeadClient(const HeadClient&) = delete;
    HeadClient& operator=(const HeadClient&) = delete;

    // Sends HEAD for the URL and gives the status code, within kRequestTimeout of the call.
    runtime::Task<Result<int>> Head(constant::ContextPtr ctx);
    // Closes the connection (and its TLS layer).
    void Close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace detail

}  // namespace core::adapter
