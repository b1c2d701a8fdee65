/*
 * Serves one client at a time over a listening socket, with one detached thread per server doing
 * the socket work. Send and Stop leave their request under mu_ and write to an eventfd; the poll
 * loop in run picks it up, writes the queue, accepts clients and passes received frames to the
 * sink. Each queued message carries its own Reply, answered when its last byte was handed to the
 * socket or when it is given up. At the end run closes the client, fails the queue, ends the
 * stream, answers the stops and lets a waiting successor begin, in that order.
 */
#include "app/packages/native_api/library/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "app/packages/native_api/abi_codec.h"
#include "app/packages/native_api/library/frame_reader.h"
#include "platform/common/expected.h"
#include "platform/pipe/pipe.h"

namespace app::native_api {

namespace {

using Clock = std::chrono::steady_clock;

// Messages written with one call at most.
constexpr int kMessagesPerWrite = 64;
// Reads per wake-up at most (a frame takes two), so that a burst of answers is taken at once and
// the writes still go on under a flood.
constexpr int kReadsPerWake = 256;

// A typed frame as a stream item: the byte-list length, the type, the payload.
std::string Item(int type, std::string_view payload = {}) {
    // The length counts the type byte too: a 4-byte pid gives length 5 and an item of 9 bytes.
    std::string out(5, '\0');
    PutU32(out.data(), static_cast<std::uint32_t>(payload.size() + 1));
    out[4] = static_cast<char>(type);
    out.append(payload);
    return out;
}

std::string ConnectedItem(pid_t pid) {
    char b[4];
    PutU32(b, static_cast<std::uint32_t>(pid));
    return Item(ZV_NATIVE_FRAME_CONNECTED, std::string_view(b, 4));
}

std::string TooLargeText() {
    std::string text = "IPC frame exceeds ";
    text += std::to_string(kMaxFrameBytes);
    text += " bytes";
    return text;
}

bool PeerAllowed(int fd, pid_t& pid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The credentials come from the kernel, not from anything the client sends. If they cannot be
    // read, the peer is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    pid = cred.pid;
    return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace

PipeServer::PipeServer(std::string address, Reply sink)
    : address_(std::move(address)),
      sink_(sink),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      finishedFuture_(finished_.get_future().share()),
      reader_(std::make_unique<FrameReader>()) {}

PipeServer::~PipeServer() = default;

std::shared_ptr<PipeServer> PipeServer::Start(std::string address, Reply sink,
                                              std::shared_ptr<PipeServer> previous) {
    std::shared_ptr<PipeServer> server(new PipeServer(std::move(address), sink));
    // The thread's own shared_ptr keeps the server alive until run returns, even when nobody else
    // holds it.
    std::thread([server, previous = std::move(previous)]() mutable {
        server->run(std::move(previous));
    }).detach();
    return server;
}

void PipeServer::wake() {
    const uint64_t one = 1;
    // The result can be ignored: a full counter refuses the write, but then the descriptor is
    // readable already and the thread wakes.
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof(one));
}

void PipeServer::Send(std::string frame, Reply reply) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) {
            reply.error("IPC server is not running");
            return;
        }
        if (!connected_) {
            reply.error("no IPC client is connected");
            return;
        }
        // Frames count in full until their last byte is written. The bound is 134221824 bytes:
        // with 134221000 queued, a frame of 824 bytes still fits and one of 825 is refused.
        if (queuedBytes_ + frame.size() > kMaxQueuedBytes) {
            reply.error("IPC send queue is full");
            return;
        }
        queuedBytes_ += frame.size();
        queue_.push_back({std::move(frame), 0, Clock::now() + kWriteDeadline, reply});
    }
    wake();
}

// While the stream is open the reply is parked for run to answer, and the local one is emptied so
// that result() below does nothing. Once done_ is set run will not look again, so the answer is
// given here.
void PipeServer::Stop(Reply reply) {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (!done_) {
            if (reply) stopReplies_.push_back(reply);
            reply = Reply();
        }
    }
    reply.result();  // the stream had ended already
    wake();
}

void PipeServer::failQueued(const std::string& why) {
    std::deque<Outgoing> failed;
    {
        std::lock_guard lock(mu_);
        failed.swap(queue_);
        queuedBytes_ = 0;
    }
    for (auto& o : failed) o.reply.error(why);
}

// connected_ turns false before the queue is emptied, so a Send in between is refused instead of
// being left for the next client. The fresh reader discards a half-received frame of the old one.
void PipeServer::dropClient(bool announce) {
    client_.Reset();
    *reader_ = FrameReader();
    {
        std::lock_guard lock(mu_);
        connected_ = false;
    }
    // The app hears of the disconnect before the sends that failed with it.
    if (announce) sink_.item(Item(ZV_NATIVE_FRAME_DISCONNECTED));
    failQueued("IPC client disconnected");
}

void PipeServer::run(std::shared_ptr<PipeServer> previous) {
    if (previous) previous->finishedFuture_.wait();
    previous.reset();
    auto listening = platform::pipe::Server::Listen(address_);
    if (!listening) {
        sink_.item(Item(ZV_NATIVE_FRAME_ERROR, "IPC server cannot listen on " + address_ + ": " +
                                                   platform::common::Describe(listening.Error())));
    } else {
        // Accepting drains the backlog, so it must not block.
        ::fcntl(listening->NativeHandle(), F_SETFL, ::fcntl(listening->NativeHandle(), F_GETFL) | O_NONBLOCK);
        sink_.item(Item(ZV_NATIVE_FRAME_READY));
    }
    while (listening) {
        bool wantWrite;
        Clock::time_point nextDeadline = Clock::time_point::max();
        {
            std::lock_guard lock(mu_);
            if (stopping_) break;
            // POLLOUT is asked for only with something to write; an idle socket is usually
            // writable, and poll would return at once, over and over.
            wantWrite = !queue_.empty();
            for (const auto& o : queue_) nextDeadline = std::min(nextDeadline, o.deadline);
        }
        pollfd fds[3] = {{wake_.Get(), POLLIN, 0}, {listening->NativeHandle(), POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 2;
        if (client_) {
            fds[2] = {client_.Get(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
            count = 3;
        }
        int timeout = -1;
        if (nextDeadline != Clock::time_point::max()) {
            // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout; a
            // deadline already past gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextDeadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &v, sizeof(v));
        }

        // Messages past their deadline: one already begun leaves the stream torn, so the client goes.
        {
            const auto now = Clock::now();
            std::vector<Reply> late;
            bool torn = false;
            {
                std::lock_guard lock(mu_);
                for (auto it = queue_.begin(); it != queue_.end();) {
                    if (it->deadline > now) {
                        ++it;
                        continue;
                    }
                    if (it->written > 0) torn = true;
                    // Collected and removed before dropClient, which would otherwise answer these
                    // with its own text, and answered after the lock is released.
                    late.push_back(it->reply);
                    queuedBytes_ -= it->bytes.size();
                    it = queue_.erase(it);
                }
            }
            if (torn) dropClient(true);
            for (const auto& r : late) r.error("IPC message was not written within 10s");
        }

        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listening->NativeHandle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                platform::common::UniqueFd conn(fd);
                pid_t pid = 0;
                if (client_ || !PeerAllowed(fd, pid)) continue;  // closed at once
                client_ = std::move(conn);
                {
                    // Set before the connected item goes out, so that a send made in answer to it
                    // is not refused for want of a client.
                    std::lock_guard lock(mu_);
                    connected_ = true;
                }
                sink_.item(ConnectedItem(pid));
            }
        }
        // The results in fds[2] belong to the client that was polled. One first accepted in this
        // pass waits for the next poll.
        if (count < 3 || !client_ || client_.Get() != fds[2].fd) continue;

        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Bytes left over when the limit is hit make the next poll return at once, after the
            // writes had their turn.
            for (int i = 0; i < kReadsPerWake && client_; ++i) {
                ssize_t n = ::recv(client_.Get(), reader_->space(), reader_->room(), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    dropClient(true);
                    break;
                }
                if (n < 0) break;
                switch (reader_->commit(static_cast<std::size_t>(n))) {
                    case FrameReader::Status::more:
                        break;
                    case FrameReader::Status::frame:
                        sink_.item(reader_->take());
                        break;
                    case FrameReader::Status::tooLarge:
                        sink_.item(Item(ZV_NATIVE_FRAME_ERROR, TooLargeText()));
                        dropClient(true);
                        break;
                }
            }
        }
        if (client_ && (fds[2].revents & POLLOUT)) {
            // Queued messages leave together, so that the core reads a burst of calls at once.
            for (;;) {
                iovec parts[kMessagesPerWrite];
                int count = 0;
                std::size_t offered = 0;
                {
                    // Only this thread removes messages or writes to them; senders append.
                    std::lock_guard lock(mu_);
                    for (auto& o : queue_) {
                        if (count == kMessagesPerWrite) break;
                        // These pointers are used after mu_ is released: push_back on a deque does
                        // not move existing elements, so an appending Send leaves them valid.
                        parts[count++] = {o.bytes.data() + o.written, o.bytes.size() - o.written};
                        offered += o.bytes.size() - o.written;
                    }
                }
                if (count == 0) break;
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = static_cast<std::size_t>(count);
                // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE,
                // which ends the process by default.
                const ssize_t n = ::sendmsg(client_.Get(), &message, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    dropClient(true);
                    break;
                }
                std::vector<Reply> written;
                {
                    std::lock_guard lock(mu_);
                    // Shares the written bytes out from the front. With messages of 100, 200 and
                    // 300 bytes and n = 250, the first is done, the second keeps written = 150,
                    // and the next round starts with its last 50.
                    for (auto left = static_cast<std::size_t>(n); left > 0;) {
                        Outgoing& head = queue_.front();
                        const std::size_t rest = head.bytes.size() - head.written;
                        if (left < rest) {
                            head.written += left;
                            break;
                        }
                        left -= rest;
                        queuedBytes_ -= head.bytes.size();
                        written.push_back(std::move(head.reply));
                        queue_.pop_front();
                    }
                }
                for (const auto& r : written) r.result();
                if (static_cast<std::size_t>(n) < offered) break;
            }
        }
    }

    client_.Reset();
    std::vector<Reply> stopReplies;
    {
        std::lock_guard lock(mu_);
        // The loop also ends, or is never entered, when polling or listening failed; setting this
        // here makes later sends fail in those cases too.
        stopping_ = true;
        connected_ = false;
    }
    failQueued("IPC server stopped");
    // Drops the server, which removes the socket, before the stream ends.
    listening = std::make_error_code(std::errc::operation_canceled);
    sink_.end();
    {
        // done_ and the swap share one lock: a Stop before it is answered below, one after it
        // answers itself, and none is lost.
        std::lock_guard lock(mu_);
        done_ = true;
        stopReplies.swap(stopReplies_);
    }
    for (const auto& r : stopReplies) r.result();
    // Last, because the next server takes the address as soon as this is set.
    finished_.set_value();
}

}  // namespace app::native_api
