#pragma once

// A stream that plays fixed bytes as the peer's side and drops what is written: fuzz targets feed
// their input to a protocol reader through it.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/await.h"

namespace tests::support {

using core::Error;
using core::runtime::Task;
namespace net = core::net;

class ReplayConn final : public net::Conn {
  public:
    explicit ReplayConn(std::span<const uint8_t> data) : data_(data.begin(), data.end()) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (pos_ >= data_.size()) co_return net::IoResult{0, core::errors::ErrEOF};
        size_t n = std::min(p.size(), data_.size() - pos_);
        std::memcpy(p.data(), data_.data() + pos_, n);
        pos_ += n;
        co_return net::IoResult{n, Error()};
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        co_return net::IoResult{p.size(), Error()};
    }
    Error Close() override { return Error(); }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }

  private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace tests::support
