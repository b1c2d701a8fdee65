#pragma once

// The server end of the core's pipe, served by a thread of its own. Each item of the stream is a
// byte list whose first byte is the frame type (ready, connected with the client's pid,
// disconnected, data, error). One client at a time: another one is closed at once, as is a client
// of another user than this process's (root excepted). Messages are written in order, each within
// 10 s of its send, so that a client that stops reading never holds the app.

#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/packages/native_api/library/reply.h"
#include "platform/common/unique_fd.h"

namespace app::native_api {

inline constexpr std::chrono::seconds kWriteDeadline{10};
// Bytes waiting to be written, beyond which a send is refused.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{2} * 67108864 + 4096;

class PipeServer : public std::enable_shared_from_this<PipeServer> {
  public:
    // Serves `address`; the stream's items go to `sink`. A previous server (stopped already) is
    // waited for first, so that its socket is gone before this one takes the name.
    static std::shared_ptr<PipeServer> Start(std::string address, Reply sink,
                                             std::shared_ptr<PipeServer> previous);
    ~PipeServer();

    // `frame` is the byte-list argument as it came: the 4-byte length and the message, which is the
    // pipe's frame as it stands.
    void Send(std::string frame, Reply reply);
    // Ends serving: the client is closed, the socket removed, the stream ended, then `reply` answered.
    void Stop(Reply reply);

  private:
    struct Outgoing {
        std::string bytes;
        std::size_t written = 0;
        std::chrono::steady_clock::time_point deadline;
        Reply reply;
    };

    PipeServer(std::string address, Reply sink);
    void run(std::shared_ptr<PipeServer> previous);
    void wake();
    void dropClient(bool announce);
    void failQueued(const std::string& why);

    const std::string address_;
    const Reply sink_;
    platform::common::UniqueFd wake_;  // eventfd
    std::promise<void> finished_;
    std::shared_future<void> finishedFuture_;

    std::mutex mu_;  // guards queue_, queuedBytes_, stopping_, stopReplies_, connected_, done_
    std::deque<Outgoing> queue_;
    std::size_t queuedBytes_ = 0;
    bool stopping_ = false;
    std::vector<Reply> stopReplies_;
    bool connected_ = false;
    bool done_ = false;  // the stream has ended

    // The serving thread's own.
    platform::common::UniqueFd client_;
    std::unique_ptr<class FrameReader> reader_;
};

}  // namespace app::native_api
