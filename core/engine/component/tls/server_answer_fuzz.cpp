// libFuzzer target: the bytes a server answers a ClientHello with (records carrying ServerHello
// through Finished), fed to the client handshake of the "chrome" preset.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/tls.h"

namespace {

using namespace core;

// Plays the fuzz input as the server's side of the stream; what the client writes is dropped.
class ReplayConn final : public net::Conn {
  public:
    explicit ReplayConn(std::span<const uint8_t> data) : data_(data.begin(), data.end()) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (pos_ >= data_.size()) co_return net::IoResult{0, errors::ErrEOF};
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runtime::RunSync([&]() -> runtime::Task<void> {
        tls::Config cfg;
        cfg.ServerName = "fuzz.test";
        cfg.InsecureSkipVerify = true;
        auto conn =
            tls::UClient(std::make_shared<ReplayConn>(std::span(data, size)), cfg, tls::HelloChrome_133);
        (void)co_await conn->Handshake();
        uint8_t buf[512];
        (void)co_await conn->Read(buf);
    });
    (void)tls::ParseClientHello({data, size});
    return 0;
}
