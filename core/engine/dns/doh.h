#pragma once

// DNS over HTTPS (RFC 8484), the "https" nameserver client: GET requests with the query in the
// "dns" parameter, over HTTP/2 or HTTP/1.1 on TLS (plain HTTP/1.1 for an "http" URL), through the
// DNS dialer; with "h3" offered, HTTP/3 over QUIC when a race of the two handshakes favours it.

#include <chrono>
#include <map>
#include <string>

#include "core/engine/dns/client.h"

namespace core::dns {

// Parameters: "skip-cert-verify" ("true"), "name-cert-verify" (the name the certificate must
// carry), "h3" ("true": HTTP/3 only). A URL that does not parse fails every query.
dnsClientPtr newDoHClient(const std::string& urlString, resolver::ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params,
                          constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);

namespace detail {
// For tests: the time limit of one request (5 s).
void SetDoHRequestTimeout(std::chrono::steady_clock::duration d);
}  // namespace detail

}  // namespace core::dns
