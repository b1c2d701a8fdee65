// The transport's native operations over the process's native library.

#include <QFuture>

#include "app/core/desktop/transport.h"
#include "app/packages/native_api/native_lib.h"

namespace app::core::desktop {

namespace {

Deferred<void> Track(QFuture<void> future) {
    Deferred<void> out;
    // The library answers on the event loop; the continuation runs where the answer is set.
    future.then([out]() mutable { out.complete(); }).onFailed([out]() mutable {
        out.fail(std::current_exception());
    });
    return out;
}

class NativeLibIpc : public IpcNative {
  public:
    void restartIpcServer(const std::string& path, FrameStream stream) override {
        native_api::StreamHandlers h;
        h.item = [frame = stream.frame](const QByteArray& f) {
            if (frame) frame(std::string_view(f.constData(), static_cast<std::size_t>(f.size())));
        };
        h.error = [error = stream.error](const std::string& text) {
            if (error) error(std::make_exception_ptr(native_api::NativeError(text)));
        };
        h.done = std::move(stream.done);
        native_api::NativeLib::instance().restartIpcServer(path, std::move(h));
    }
    Deferred<void> sendIpcMessage(std::string message) override {
        return Track(native_api::NativeLib::instance().sendIpcMessage(std::move(message)));
    }
    Deferred<void> stopIpcServer() override {
        return Track(native_api::NativeLib::instance().stopIpcServer());
    }
};

}  // namespace

std::shared_ptr<IpcNative> nativeIpc() {
    static auto ipc = std::make_shared<NativeLibIpc>();
    return ipc;
}

}  // namespace app::core::desktop
