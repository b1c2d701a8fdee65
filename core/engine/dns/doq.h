#pragma once

// DNS over QUIC (RFC 9250), the "quic" nameserver client: every query on a bidirectional stream of
// its own, all of them on one QUIC connection that is opened on first use and replaced when a query
// fails on it. The socket under it comes from the DNS dialer.

#include <map>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/dns/client.h"

namespace core::dns {

// addr: "host:port". Parameters: "skip-cert-verify" ("true"), "name-cert-verify" (the name the
// certificate must carry).
dnsClientPtr newDoQ(const std::string& addr, resolver::ResolverPtr r,
                    const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName);

// The answer's bytes from a query's stream: its 2-byte length, then that many bytes; a length of 0,
// or a stream ending short of it, fails naming addr.
Task<Result<std::vector<uint8_t>>> readDoQAnswer(net::Conn& stream, const std::string& addr);

// Whether a query that failed with err may succeed on a new connection: the connection was closed
// with code 0 (either level), timed out idle, or had its early data refused.
bool isQUICRetryError(const Error& err);

}  // namespace core::dns
