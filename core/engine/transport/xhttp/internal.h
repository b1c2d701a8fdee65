#pragma once

// Small helpers of the package's files.

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/conn.h"

namespace core::xhttp::internal {

inline std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
}

// One line without its CR LF; fails past max bytes.
runtime::Task<Result<std::string>> ReadLine(net::BufferedConn& c, size_t max);
// The size of the next chunk of a chunked body; at the last one (0) its trailers are read too.
runtime::Task<Result<int64_t>> ReadChunkSize(net::BufferedConn& c);

// Writes p as one chunk of a chunked body.
runtime::Task<net::IoResult> WriteChunk(net::Conn& c, std::span<const uint8_t> p);

// The reason phrase of a status, as HTTP servers send it ("" for one we have no name for).
inline const char* StatusText(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace core::xhttp::internal
