#pragma once

// The app's bindings of its native library, libnative_api.so (native_api_abi.h): loaded by name
// from beside the app's module, checked against the content hash of the interface this build was
// made with, and called by function number. Answers reach the caller on the Qt event loop.

#include <QByteArray>
#include <QFuture>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::native_api {

// An error answer of the library, with its text.
class NativeError : public std::runtime_error {
  public:
    explicit NativeError(const std::string& message) : std::runtime_error(message) {}
};

enum class HotKeyModifier : std::uint32_t { alt, capsLock, control, fn, meta, shift };

struct HotKeyRegistration {
    std::uint32_t id = 0;
    std::uint32_t keyCode = 0;  // a Qt key code
    std::vector<HotKeyModifier> modifiers;
};

struct HotKeyFailure {
    std::uint32_t id = 0;
    std::string message;
    bool operator==(const HotKeyFailure&) const = default;
};

// A stream's receivers, called on the event loop: each item, each error item, then its end once.
struct StreamHandlers {
    std::function<void(const QByteArray&)> item;
    std::function<void(const std::string&)> error;
    std::function<void()> done;
};

class NativeLib {
  public:
    static NativeLib& instance();

    // Loads the library beside this module, checks its hash and calls initApp.
    QFuture<void> init();
    // The same for a library path and hash of the caller's choosing.
    QFuture<void> init(const std::string& libraryPath, std::int32_t expectedHash);
    bool initialised() const { return ready_; }

    // The raw entry: the result bytes (argument encoding) of a plain function.
    QFuture<QByteArray> call(std::uint32_t function, QByteArray arguments);
    // A stream; with `byteLists` each item is handed over as the byte list it encodes.
    void stream(std::uint32_t function, QByteArray arguments, StreamHandlers handlers,
                bool byteLists = false);
    // For worker threads only: waits on the calling thread for the answer; throws NativeError.
    QByteArray callBlocking(std::uint32_t function, const QByteArray& arguments);

    QFuture<std::string> evaluateScript(std::string_view script, std::string_view configJson);
    std::string evaluateScriptBlocking(std::string_view script, std::string_view configJson);
    void hotKeyEvents(std::function<void(std::uint32_t)> pressed, std::function<void()> done = {});
    QFuture<std::vector<HotKeyFailure>> setHotKeys(const std::vector<HotKeyRegistration>& keys);
    // Each item is one typed frame: the type byte, then its payload.
    void restartIpcServer(std::string_view path, StreamHandlers frames);
    // Takes the message over: it is freed once copied into the call.
    QFuture<void> sendIpcMessage(std::string message);
    QFuture<void> stopIpcServer();

    // Byte-list stream items (the pipe's frames) posted to the event loop and not yet handed over
    // are held to this many bytes: a library thread past it waits until the loop takes some.
    static constexpr std::size_t kItemBudgetBytes = 64 * 1024 * 1024;
    static std::size_t pendingItemBytes();
    // For tests: waits until a library thread has waited for the loop, at most `limit`.
    static bool waitForItemStall(std::chrono::milliseconds limit);

  private:
    using Entry = void (*)(std::uint32_t, const std::uint8_t*, std::uint32_t,
                           void (*)(void*, std::int32_t, const std::uint8_t*, std::uint32_t), void*);
    Entry entry_ = nullptr;
    bool ready_ = false;  // initApp answered
};

// The content hash of the library interface this build was made with.
std::int32_t NativeContentHash();

}  // namespace app::native_api
