#pragma once

// Debian's ngtcp2 HTTP/3 example server as a peer, and the smallest HTTP/3 GET a test needs to
// fetch a file from it over a connection of the core's QUIC wrapper.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace tests::support {

// gtlsserver serving the files below root on 127.0.0.1:port with pki's key pair, its log in
// root/server.log, once its port is bound; an error when it is not installed or does not start.
core::Result<Process> StartGtlsserver(const std::filesystem::path& root, const TestPki& pki, uint16_t port);

// Debian's ngtcp2 HTTP/3 example client GETs uri from 127.0.0.1:port (sni, when not empty, as the
// server name): the body it saved; an error when it is not installed or does not end well.
core::Result<std::string> GtlsclientGet(uint16_t port, const std::string& uri, const std::string& sni = "");

// The request of a minimal HTTP/3 GET (no dynamic QPACK table): one HEADERS frame.
std::vector<uint8_t> H3Get(const std::string& path, const std::string& authority);
// The bodies of the DATA frames of an HTTP/3 response stream.
std::string H3Body(const std::vector<uint8_t>& stream);
// GETs path on c: the client's control stream with empty SETTINGS, the request on a stream of its
// own; the response's body.
core::runtime::Task<core::Result<std::string>> H3Fetch(core::quic::ConnectionPtr c, const std::string& path);

}  // namespace tests::support
