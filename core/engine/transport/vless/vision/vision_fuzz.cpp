// Peer bytes through Vision's frame reader, over a stand-in secure layer that passes them through
// (the first byte picks whether the expected UUID goes in front, and the reader's buffer size).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vless/vision/vision.h"
#include "tests/support/memory_pair.h"

namespace {

using namespace core;

class passLayer final : public net::Conn, public vision::SecureLayer {
  public:
    explicit passLayer(net::ConnPtr below) : below_(std::move(below)) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override { return below_->Read(p); }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override { return below_->Write(p); }
    Error Close() override { return below_->Close(); }
    net::AddrPtr LocalAddr() const override { return below_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return below_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return below_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return below_->SetWriteDeadline(t); }
    net::ConnPtr BelowConn() const override { return below_; }
    size_t PendingInput() const override { return 0; }
    size_t TakeInput(std::span<uint8_t>) override { return 0; }
    size_t PendingRawInput() const override { return 0; }
    size_t TakeRawInput(std::span<uint8_t>) override { return 0; }

  private:
    net::ConnPtr below_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const vision::UUIDBytes id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    auto layer = std::make_shared<passLayer>(p.server);
    Result<net::ConnPtr> v = vision::NewConn(layer, layer, id);
    if (!v) return 0;
    const bool withId = data[0] & 1;
    const size_t room = 1 + (data[0] >> 1) * 128;
    runtime::RunSync([&]() -> runtime::Task<void> {
        if (withId) (void)co_await p.client->Write(id);
        (void)co_await p.client->Write({data + 1, size - 1});
        (void)p.client->CloseWrite();
        std::vector<uint8_t> b(room);
        for (int i = 0; i < 256; ++i) {
            if ((co_await (*v)->Read(b)).err) break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
