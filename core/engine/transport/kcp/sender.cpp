/*
 * Queues outgoing datagrams and writes them from one coroutine on the event loop, so that callers
 * do not wait for the socket. Push copies a datagram into the queue, Kick wakes the coroutine, and
 * Loop swaps the whole queue out and hands it to Write, which picks batch, packet or connected
 * sending. After Finish the queue is still drained, then the socket is closed if asked for and
 * Done fires.
 */
#include "core/engine/transport/kcp/sender.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/waker.h"

namespace core::kcp {

using runtime::Task;

namespace {

class Sender final : public DatagramSender, public std::enable_shared_from_this<Sender> {
  public:
    Sender(net::PacketConnPtr pc, net::ConnPtr conn, bool closeConn)
        : pc_(std::move(pc)),
          conn_(std::move(conn)),
          batch_(dynamic_cast<net::BatchPacketConn*>(pc_.get())),
          waker_(runtime::LoopExecutor(*runtime::CurrentLoop())),
          closeConn_(closeConn),
          done_(*runtime::CurrentLoop()) {}

    // Kept out of the constructor because shared_from_this needs a shared_ptr that already owns
    // the object; the pointer passed to Run keeps it alive until Loop ends.
    void Start() { runtime::Spawn(runtime::LoopExecutor(*runtime::CurrentLoop()), Run(shared_from_this())); }

    void Push(std::span<const uint8_t> p, const netip::AddrPort& to) override {
        if (closing_) return;
        pool::Bytes b = pool::Get(int64_t(p.size()));
        std::memcpy(b.data(), p.data(), p.size());
        queue_.push_back({std::move(b), to});
    }
    void Kick() override {
        if (!queue_.empty()) waker_.Wake();
    }
    void Finish() override {
        closing_ = true;
        waker_.Wake();
    }
    const runtime::Signal& Done() const override { return done_; }

  private:
    struct Item {
        pool::Bytes data;
        netip::AddrPort to;
    };

    static Task<void> Run(std::shared_ptr<Sender> self) { co_await self->Loop(); }

    Task<void> Write(std::vector<Item>& items) {
        if (batch_) {
            batchItems_.clear();
            for (Item& it : items) batchItems_.push_back({it.data.span(), it.data.size(), it.to, 0});
            // A batch stops at the first datagram the system refuses (a filter, a size, one session's
            // address); that one alone is lost, and what followed it still goes.
            std::span<const net::Datagram> rest(batchItems_);
            while (!rest.empty()) {
                net::IoResult r = co_await batch_->WriteBatch(rest);
                if (!r.err || errors::Is(r.err, net::ErrClosed) || errors::Is(r.err, net::ErrDeadlineExceeded)) break;
                // r.n went out and the next was refused: of six with index 2 refused, n is 2 and
                // sending resumes at index 3. The min keeps the cut within rest.
                rest = rest.subspan(std::min(rest.size(), r.n + 1));
            }
        } else if (pc_) {
            for (Item& it : items) (void)co_await pc_->WriteTo(it.data.span(), net::UDPAddr(it.to));
        } else {
            for (Item& it : items) (void)co_await conn_->Write(it.data.span());
        }
    }

    Task<void> Loop() {
        std::vector<Item> sending;
        for (;;) {
            if (queue_.empty()) {
                // Checked only when the queue is empty, so items pushed before Finish are still
                // written.
                if (closing_) break;
                co_await waker_.Wait({});
                continue;
            }
            // Items pushed while Write is suspended land in the emptied queue_ and go out next
            // round. The buffers in sending must stay until Write returns, because batchItems_
            // only points into them.
            sending.swap(queue_);
            co_await Write(sending);
            for (Item& it : sending) (void)pool::Put(std::move(it.data));
            sending.clear();
        }
        if (closeConn_) (void)(pc_ ? pc_->Close() : conn_->Close());
        done_.Fire();
    }

    net::PacketConnPtr pc_;
    net::ConnPtr conn_;
    net::BatchPacketConn* batch_;
    runtime::Waker waker_;
    bool closeConn_;
    bool closing_ = false;
    std::vector<Item> queue_;
    std::vector<net::Datagram> batchItems_;
    runtime::Signal done_;
};

}  // namespace

DatagramSenderPtr DatagramSender::New(net::PacketConnPtr conn, bool closeConn) {
    auto s = std::make_shared<Sender>(std::move(conn), nullptr, closeConn);
    s->Start();
    return s;
}

DatagramSenderPtr DatagramSender::New(net::ConnPtr conn, bool closeConn) {
    auto s = std::make_shared<Sender>(nullptr, std::move(conn), closeConn);
    s->Start();
    return s;
}

}  // namespace core::kcp
