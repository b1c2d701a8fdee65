#pragma once

// A scripted stream for tests: each read returns the next chunk (or what fits of it), then the end
// of stream; writes are collected.

#include <deque>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/await.h"

namespace core::net::testing {

class ScriptConn final : public Conn {
  public:
    explicit ScriptConn(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}

    Task<IoResult> Read(std::span<uint8_t> p) override {
        ++reads;
        if (chunks_.empty()) co_return IoResult{0, errors::ErrEOF};
        std::string& c = chunks_.front();
        size_t n = std::min(p.size(), c.size());
        std::copy_n(c.begin(), n, p.begin());
        c.erase(0, n);
        if (c.empty()) chunks_.pop_front();
        co_return IoResult{n, {}};
    }
    Task<IoResult> Write(std::span<const uint8_t> p) override {
        written.append(p.begin(), p.end());
        co_return IoResult{p.size(), {}};
    }
    Error Close() override {
        ++closes;
        return {};
    }
    AddrPtr LocalAddr() const override { return nullptr; }
    AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }

    int reads = 0;
    int closes = 0;
    std::string written;

  private:
    std::deque<std::string> chunks_;
};

inline std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace core::net::testing
