// Feeds bytes to the frame reader as the app's end would send them, and decodes each frame as a
// call with its arguments in every shape the method table uses.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/driver/internal.h"

namespace {

class bytesConn final : public core::driver::ipcConn {
  public:
    bytesConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void Close() override {}
    core::driver::IoResult Read(char* buf, size_t len) override {
        if (pos_ >= size_) return {0, core::errors::ErrEOF};
        // Short reads of varying length, as a stream gives them.
        size_t n = std::min({len, size_ - pos_, size_t(1) + (pos_ % 7)});
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    core::Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
    core::driver::IoResult Write(const char*, size_t len) override { return {len, {}}; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::driver;
    bytesConn conn(data, size);
    ipcFrameReader reader;
    for (int frames = 0; frames < 64; frames++) {
        auto payload = reader.read(conn);
        if (!payload) break;
        auto call = decodeMethodCall(*payload);
        if (!call) continue;
        auto args = parseArguments(*call);
        if (!args) continue;
        std::string s;
        bool b = false;
        int64_t i = 0;
        InitParams init;
        SetupParams setup;
        ChangeProxyParams change;
        TestDelayParams delay;
        SideLoadParams side;
        (void)decodeJSON(*args, s);
        (void)decodeJSON(*args, b);
        (void)decodeJSON(*args, i);
        (void)decodeJSON(*args, init);
        (void)decodeJSON(*args, setup);
        (void)decodeJSON(*args, change);
        (void)decodeJSON(*args, delay);
        (void)decodeJSON(*args, side);
        std::string out;
        appendJSONText(out, call->method);
    }
    return 0;
}
