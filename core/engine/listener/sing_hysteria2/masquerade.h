#pragma once

// What the Hysteria 2 server shows everything that is not a Hysteria 2 client: files below a
// directory ("file:" URLs), or a site behind it ("http:" and "https:" URLs, reached through the
// core's own connections so the rules decide how).

#include <string>

#include "core/engine/common/http3/http3.h"
#include "core/engine/constant/tunnel.h"

namespace core::sing_hysteria2 {

// Files below root: a path with ".." or one that resolves (through links) outside root is 404, a
// directory serves its index.html; files larger than maxBytes answer 500.
http3::Handler NewFileMasquerade(std::string root, size_t maxBytes = 64 * 1024 * 1024);

// Forwards each request to the URL's scheme and host, its path in front of the request's and the
// queries joined with "&", with the client's Host; an upstream failure (an https upstream's
// certificate that the system's roots do not vouch for, too) is 502 without a body.
http3::Handler NewProxyMasquerade(std::string scheme, std::string host, std::string basePath, std::string baseQuery,
                                  constant::TunnelPtr tunnel);

// "parse masquerade URL: %s", "unknown masquerade URL scheme: %s"; none for an empty URL.
Result<http3::Handler> NewMasquerade(const std::string& url, constant::TunnelPtr tunnel);

}  // namespace core::sing_hysteria2
