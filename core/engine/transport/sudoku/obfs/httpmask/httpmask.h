#pragma once

// The HTTP mask: a random browser-like request header written in front of a Sudoku stream (legacy
// mode), the server's recogniser and skipper of it, and the path-root helpers of every mask URL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"

namespace core::sudoku::httpmask {

using runtime::Task;

// Writes one random request header with a single write.
Task<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                 std::string_view pathRoot);
// The header text itself (what the function above writes).
std::string randomRequestHeader(std::string_view host, std::string_view pathRoot);

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> head);

// A read-ahead reader over a connection: what it has read and not handed out stays in buf.
struct bufReader {
    net::Conn* conn = nullptr;
    std::vector<uint8_t> buf;
    size_t off = 0;
    size_t size = 4096;  // how much it reads ahead at most
    size_t Buffered() const { return buf.size() - off; }
    // Reads until at least n bytes are held (n <= size); the error of the read that fell short.
    Task<Error> Fill(size_t n);
    // The bytes held, taken out.
    std::vector<uint8_t> Drain();
};

// Headers larger than this are not skipped: the bytes go on as a failed handshake.
inline constexpr size_t kMaxHeaderBytes = 32768;

struct ConsumeResult {
    std::vector<uint8_t> consumed;
    Error err;
};
// Reads a request header up to and including its empty line.
Task<ConsumeResult> ConsumeHeader(bufReader& r);

std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
// (rest of the path, ok)
std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path);
std::string trimPortForHost(std::string_view host);

extern const std::vector<std::string_view> maskPaths;

}  // namespace core::sudoku::httpmask
