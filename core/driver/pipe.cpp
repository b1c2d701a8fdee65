// The client end of the app's pipe: frames in both directions, the read loop and the one send
// routine that answers and event batches share.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>

#include "core/driver/internal.h"
#include "core/engine/common/runtime/task.h"
#include "platform/pipe/pipe.h"

namespace core::driver {

namespace {

class pipeTimeoutError final : public errors::ErrorNode {
  public:
    std::string Message() const override { return "i/o timeout"; }
    bool Timeout() const override { return true; }
};
const Error errPipeTimeout = errors::Sentinel(errors::Make<pipeTimeoutError>());
const Error errPipeClosed = errors::Sentinel("use of closed network connection");

class fdConn final : public ipcConn {
  public:
    explicit fdConn(int fd) : fd_(fd) {
        int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    ~fdConn() override { ::close(fd_); }

    void Close() override {
        // shutdown wakes a reader blocked in poll; the descriptor is closed with the object.
        if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }

    IoResult Read(char* buf, size_t len) override {
        for (;;) {
            if (closed_.load()) return {0, errPipeClosed};
            ssize_t n = ::recv(fd_, buf, len, 0);
            if (n > 0) return {static_cast<size_t>(n), {}};
            if (n == 0) return {0, closed_.load() ? errPipeClosed : errors::ErrEOF};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, errors::FromErrno(errno)};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return {0, errors::FromErrno(errno)};
        }
    }

    Error SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
        if (closed_.load()) return errPipeClosed;
        deadline_.store(deadline.time_since_epoch().count());
        return {};
    }

    IoResult Write(const char* buf, size_t len) override {
        for (;;) {
            if (closed_.load()) return {0, errPipeClosed};
            ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
            if (n >= 0) return {static_cast<size_t>(n), {}};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, errors::FromErrno(errno)};
            auto deadline =
                std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline_.load()));
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {0, errPipeTimeout};
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
                return {0, errors::FromErrno(errno)};
            }
        }
    }

  private:
    int fd_;
    std::atomic<bool> closed_{false};
    std::atomic<int64_t> deadline_{std::numeric_limits<int64_t>::max()};
};

// Reads exactly len bytes; *any tells whether at least one came.
Error readFull(ipcConn& conn, char* p, size_t len, bool* any) {
    size_t got = 0;
    *any = false;
    while (got < len) {
        auto r = conn.Read(p + got, len - got);
        got += r.n;
        if (r.n > 0) *any = true;
        if (r.err) {
            if (got >= len) return {};
            if (errors::Is(r.err, errors::ErrEOF) && got > 0) return errors::ErrUnexpectedEOF;
            return r.err;
        }
    }
    return {};
}

struct pipeClient {
    std::mutex sendMu;  // held for one whole outgoing frame; taken before connMu
    std::mutex connMu;  // guards conn
    ipcConnPtr conn;
    std::atomic<bool> deliveryError{false};
};
pipeClient& client() {
    static auto* c = new pipeClient();
    return *c;
}

template <class... A>
void logDeliveryError(std::string_view format, const A&... args) {
    if (client().deliveryError.exchange(true)) return;
    writeStderr("[ERROR] " + gofmt::Sprintf(format, args...) + "\n");
}

using callSlots = std::counting_semaphore<kMaxConcurrentCalls>;

// Gives one place back when the last copy of a call's answer goes.
class callSlot {
  public:
    explicit callSlot(std::shared_ptr<callSlots> slots) : slots_(std::move(slots)) {}
    callSlot(const callSlot&) = delete;
    callSlot& operator=(const callSlot&) = delete;
    ~callSlot() { slots_->release(); }

  private:
    std::shared_ptr<callSlots> slots_;
};

Task<void> runCall(MethodCall call, MethodResponse resp) {
    co_await handleMethodCall(std::move(call), std::move(resp));
}

}  // namespace

ipcConnPtr NewFdConn(int fd) { return std::make_shared<fdConn>(fd); }

Error errFrameTooLarge() {
    static const Error err = errors::Sentinel(gofmt::Sprintf("IPC frame exceeds %d bytes", kMaxFrameSize));
    return err;
}

Result<std::string_view> ipcFrameReader::read(ipcConn& conn) {
    bool any = false;
    Error err = readFull(conn, reinterpret_cast<char*>(header_), 4, &any);
    if (err) return err;
    uint32_t n = uint32_t(header_[0]) | uint32_t(header_[1]) << 8 | uint32_t(header_[2]) << 16 |
                 uint32_t(header_[3]) << 24;
    if (n > kMaxFrameSize) return errFrameTooLarge();
    large_ = std::string();
    std::string* target = &buf_;
    if (n > kKeptReadBuffer) {
        target = &large_;
    } else if (buf_.capacity() < n) {
        buf_.reserve(n);
    }
    // resize_and_overwrite is C++23; the kept buffer is small enough to clear.
    target->resize(n);
    if (n == 0) return std::string_view();
    err = readFull(conn, target->data(), n, &any);
    if (err) return err;
    return std::string_view(target->data(), n);
}

IoResult resumingWriter::Write(const char* p, size_t len) {
    size_t count = 0;
    for (;;) {
        auto r = conn_.Write(p + count, len - count);
        count += r.n;
        written_ += r.n;
        if (!r.err) return {count, {}};
        if (count >= len || written_ == 0 || !errors::IsTimeout(r.err)) return {count, r.err};
        // Part of this frame is on the wire: finish it rather than break the stream.
        if (Error e = conn_.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout)) {
            return {count, r.err};
        }
    }
}

IoResult writeAll(resumingWriter& w, const char* p, size_t len) {
    size_t done = 0;
    while (done < len) {
        auto r = w.Write(p + done, len - done);
        done += r.n;
        if (r.err) return {done, r.err};
        if (r.n == 0) return {done, errors::ErrShortWrite};
    }
    return {done, {}};
}

IoResult writeFrame(resumingWriter& w, std::string_view payload) {
    if (payload.size() > kMaxFrameSize) return {0, errFrameTooLarge()};
    auto n = static_cast<uint32_t>(payload.size());
    const char header[4] = {char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16 & 0xff), char(n >> 24 & 0xff)};
    auto r = writeAll(w, header, 4);
    if (r.err) return r;
    auto p = writeAll(w, payload.data(), payload.size());
    return {r.n + p.n, p.err};
}

void send(std::string_view payload) {
    auto& c = client();
    std::lock_guard sendLock(c.sendMu);
    ipcConnPtr conn;
    {
        std::lock_guard lock(c.connMu);
        conn = c.conn;
    }
    if (!conn) {
        logDeliveryError("send conn nil");
        return;
    }
    if (Error err = conn->SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout)) {
        logDeliveryError("server write deadline error: %v", err);
    }
    resumingWriter w(*conn);
    auto r = writeFrame(w, payload);
    if (!r.err) {
        c.deliveryError.store(false);
        return;
    }
    if (r.n > 0) {
        logDeliveryError("server write error after %d bytes: %v", r.n, r.err);
        {
            std::lock_guard lock(c.connMu);
            if (c.conn == conn) c.conn.reset();
        }
        conn->Close();
        return;
    }
    logDeliveryError("server write error, dropped one frame: %v", r.err);
}

void serve(ipcConnPtr conn) {
    auto& c = client();
    {
        std::lock_guard lock(c.connMu);
        c.conn = conn;
        c.deliveryError.store(false);
    }
    // Each call runs on a task of its own; the reader waits for a free place when too many run.
    auto slots = std::make_shared<callSlots>(kMaxConcurrentCalls);
    ipcFrameReader reader;
    for (;;) {
        auto payload = reader.read(*conn);
        if (!payload) {
            const Error& err = payload.Err();
            if (!errors::Is(err, errors::ErrEOF) && !errors::Is(err, errPipeClosed)) {
                logError("server read error: %v", err);
            }
            break;
        }
        auto call = decodeMethodCall(*payload);
        if (!call) {
            // Only the head: a frame can carry a whole profile with its passwords.
            constexpr size_t kShown = 1024;
            if (payload->size() <= kShown) {
                logError("server unmarshal error: %v (data: %q)", call.Err(), std::string(*payload));
            } else {
                logError("server unmarshal error: %v (data: %q, %d bytes in all)", call.Err(),
                         std::string(payload->substr(0, kShown)), payload->size());
            }
            continue;
        }
        MethodResponse resp(call->id);
        slots->acquire();
        resp.holdSlot(std::make_shared<const callSlot>(slots));
        runtime::SpawnOn(runtime::NextLoop(), runCall(std::move(*call), std::move(resp)));
    }
    {
        std::lock_guard lock(c.connMu);
        if (c.conn == conn) c.conn.reset();
    }
    conn->Close();
}

ipcConnPtr connectPipe(const std::string& address, int* status) {
    // While every instance is busy (a full backlog here) try again for up to 2 s.
    auto first = std::chrono::steady_clock::now();
    for (;;) {
        // A pipe the starter connected for the core is taken as it is; otherwise the core connects
        // itself, following no link and only to a listening end of its own user, so that another
        // user's socket at the path never receives the core's traffic.
        auto pipe = std::getenv(platform::pipe::kInheritedPipeVariable)
                        ? platform::pipe::ConnectOrAdopt(address)
                        : platform::pipe::ConnectNoFollow(address, ::getuid());
        if (pipe) return NewFdConn(pipe->Release());
        int code = pipe.Error().value();
        if (code == EAGAIN && std::chrono::steady_clock::now() - first < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        writeStderr(gofmt::Sprintf("open pipe %s: %s\n", address, errors::FromErrno(code).Message()));
        *status = 2;
        return nullptr;
    }
}

int startServer(const std::string& address) {
    int status = 0;
    auto conn = connectPipe(address, &status);
    if (!conn) return status;
    serve(std::move(conn));
    return 0;
}

}  // namespace core::driver
