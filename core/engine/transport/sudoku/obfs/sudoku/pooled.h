#pragma once

// A buffer from the core's pool for the length of one read or write, so that an idle connection
// holds none.

#include "core/engine/common/pool/pool.h"

namespace core::sudoku::obfs {

class PooledBuf {
  public:
    explicit PooledBuf(size_t size) : b_(pool::Get(int64_t(size))) {}
    ~PooledBuf() { (void)pool::Put(std::move(b_)); }
    PooledBuf(const PooledBuf&) = delete;
    PooledBuf& operator=(const PooledBuf&) = delete;
    uint8_t* data() const { return b_.data(); }
    size_t size() const { return b_.size(); }

  private:
    pool::Bytes b_;
};

}  // namespace core::sudoku::obfs
