/*
 * Carries many streams over a few KCP sessions, for the end that dials and the end that listens.
 * NewClient and NewServer fill the settings first, since the constructors derive the cipher from
 * them and the client sizes its slots by them. A client stream takes the next slot under dialMu_,
 * reuses or dials that slot's session, then opens on it with no lock held, while a background task
 * closes sessions past their time. The server accepts sessions in one loop and gives each a task
 * that spawns the handler per stream. Both ends tune a session before they multiplex it.
 */
#include "core/engine/transport/kcptun/kcptun.h"

#include <random>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/runtime/waker.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/kcp/sess.h"
#include "core/engine/transport/mux/mux.h"

namespace core::kcptun {

namespace {

// The salt of the key derivation, which the peers share; made at run time.
std::string Salt() { return std::string("kcp") + "-" + "go"; }

struct Preset {
    const char* mode;
    int nodelay, interval, resend, nc;
};
// The columns are mode, nodelay, interval, resend and nc. FillDefaults copies a matching row over
// the caller's own NoDelay, Interval, Resend and NoCongestion, so a hand-tuned setup needs a mode
// name that is not in this table.
constexpr Preset kPresets[] = {
    {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};

// Zero stands for "not set", so a caller cannot ask for a real 0: DataShard 0 becomes 10. Negative
// values pass through unchanged.
void Default(int& v, int d) {
    if (v == 0) v = d;
}

// The multiplexer settings both ends check before a session starts.
Error VerifySmux(const Config& c) {
    if (c.SmuxVer != 1 && c.SmuxVer != 2) return errors::New("unsupported protocol version");
    if (c.KeepAlive <= 0) return errors::New("keep-alive interval must be positive");
    if (c.FrameSize <= 0) return errors::New("max frame size must be positive");
    if (c.FrameSize > 65535) return errors::New("max frame size must not be larger than 65535");
    if (c.SmuxBuf <= 0) return errors::New("max receive buffer must be positive");
    if (c.StreamBuf <= 0) return errors::New("max stream buffer must be positive");
    // Version 2 alone ties the two buffers together; under version 1 a stream buffer above the
    // receive buffer passes. The defaults, 2097152 against 4194304, satisfy both versions.
    if (c.SmuxVer == 2 && c.StreamBuf > c.SmuxBuf)
        return errors::New("max stream buffer must not be larger than max receive buffer");
    return Error();
}

void Tune(kcp::UDPSession& s, const Config& c) {
    s.SetStreamMode(true);
    s.SetWriteDelay(false);
    s.SetNoDelay(c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
    s.SetWindowSize(c.SndWnd, c.RcvWnd);
    (void)s.SetMtu(c.MTU);
    s.SetACKNoDelay(c.AckNodelay);
    // A negative limit is cut to 0 first, as the cast alone would turn -1 into 4294967295.
    s.SetRateLimit(uint32_t(std::max(c.RateLimit, 0)));
}

// Compression sits below the multiplexer, so one compressed byte stream carries all streams of the
// session, and both ends must agree on NoComp. The cast to uint8_t relies on FillDefaults having
// brought SmuxVer down to 2 at most.
mux::SessionPtr Multiplex(net::ConnPtr conn, const Config& c, bool client) {
    if (!c.NoComp) conn = NewCompStream(std::move(conn));
    return mux::NewSmuxSession(std::move(conn), client, uint8_t(c.SmuxVer),
                               std::chrono::seconds(c.KeepAlive));
}

struct TimedSession {
    mux::SessionPtr session;
    std::chrono::steady_clock::time_point expiryDate;
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
  public:
    explicit ClientImpl(Config c) : config_(std::move(c)) {
        block_ = NewBlock(config_);
        numconn_ = uint16_t(config_.Conn);
        muxes_.resize(numconn_ == 0 ? 1 : numconn_);
    }

    Task<Result<net::ConnPtr>> OpenStream(runtime::ContextPtr ctx, DialFunc dial) override {
        if (Error err = config_.Validate()) co_return err;
        {
            std::lock_guard lock(connMu_);
            if (closed_) co_return net::ErrClosed;
            // The scavenger starts with the first stream and not in the constructor, where
            // weak_from_this would still be empty. Without AutoExpire no session is ever put on
            // its list, so it is not started.
            if (!started_) {
                started_ = true;
                if (config_.AutoExpire > 0) runtime::Spawn(Scavenger(weak_from_this()));
            }
        }
        Result<mux::SessionPtr> session = co_await NextSession(ctx, dial);
        if (!session) co_return session.Err();
        co_return co_await (*session)->Open();
    }

    // Also ends the sessions: nothing else would, since keep-alives hold them open for as long as
    // the server runs.
    void Close() override {
        std::vector<TimedSession> sessions;
        {
            // With AutoExpire set a session can stand in both lists and then gets Close twice
            // below. Setting closed_ under the same lock makes a dial still under way end its own
            // session in NextSession.
            std::lock_guard lock(connMu_);
            closed_ = true;
            sessions.swap(muxes_);
            sessions.insert(sessions.end(), scavenging_.begin(), scavenging_.end());
            scavenging_.clear();
            muxes_.resize(std::max<size_t>(1, numconn_));
        }
        for (TimedSession& t : sessions) {
            if (t.session) (void)t.session->Close();
        }
    }
    int LastSlot() const override {
        std::lock_guard lock(connMu_);
        return lastSlot_;
    }
    // No lock is taken here, while NextSession and the scavenger read now_ from their own tasks;
    // that is why the clock has to be set before the first stream.
    void SetClock(std::function<std::chrono::steady_clock::time_point()> now) override {
        now_ = std::move(now);
    }

  private:
    // The next slot's session, made first when the slot needs one. Choice and making are one step
    // for every caller: two first streams that both found a slot empty would each dial a session
    // for it, and the loser would live on untracked. The dial is awaited under dialMu_ only.
    Task<Result<mux::SessionPtr>> NextSession(const runtime::ContextPtr& ctx, const DialFunc& dial) {
        runtime::AsyncLockGuard creating = co_await runtime::Acquire(dialMu_);
        const auto now = now_();
        size_t slot;
        mux::SessionPtr session;
        {
            std::lock_guard lock(connMu_);
            if (closed_) co_return net::ErrClosed;
            slot = rr_ % muxes_.size();
            TimedSession& t = muxes_[slot];
            // The comparison is strict: with AutoExpire 60 a session made at 0 still takes a
            // stream at 60 and is replaced at 61. A closed session is replaced whatever its age,
            // and with AutoExpire 0 age does not count.
            const bool expired = config_.AutoExpire > 0 && now > t.expiryDate;
            if (t.session && !t.session->IsClosed() && !expired) session = t.session;
        }
        if (!session) {
            Result<mux::SessionPtr> made = co_await CreateConn(ctx, dial);
            // A failed dial leaves rr_ as it was, so the next stream tries the same slot again.
            if (!made) co_return made.Err();
            session = *made;
        }
        std::lock_guard lock(connMu_);
        if (closed_) {
            // Close ran during the dial: nothing would end this session later.
            (void)session->Close();
            co_return net::ErrClosed;
        }
        TimedSession& t = muxes_[slot];
        if (t.session != session) {
            t.session = session;
            t.expiryDate = now + std::chrono::seconds(config_.AutoExpire);
            // With AutoExpire 60 and ScavengeTTL 600, a session made at 0 takes no new streams
            // after 60 and is due for closing after 660.
            if (config_.AutoExpire > 0) {
                // The replaced session keeps its streams until the scavenger's time is up.
                scavenging_.push_back({session, t.expiryDate + std::chrono::seconds(config_.ScavengeTTL)});
            }
        }
        lastSlot_ = int(slot);
        ++rr_;
        co_return session;
    }

    Task<Result<mux::SessionPtr>> CreateConn(runtime::ContextPtr ctx, const DialFunc& dial) {
        Result<std::pair<net::PacketConnPtr, net::AddrPtr>> d = co_await dial(ctx);
        if (!d) co_return d.Err();
        // The dial has already opened a socket and no session has taken it over yet, so a refusal
        // has to close it before returning.
        if (Error err = VerifySmux(config_)) {
            (void)d->first->Close();
            co_return err;
        }
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        const uint32_t conv = uint32_t(rng() >> 32);
        kcp::UDPSessionPtr s = kcp::NewConn(conv, config_.DataShard, config_.ParityShard,
                                            block_ ? block_->Clone() : nullptr, d->first, d->second);
        Tune(*s, config_);
        (void)s->SetDSCP(config_.DSCP);
        (void)s->SetReadBuffer(config_.SockBuf);
        (void)s->SetWriteBuffer(config_.SockBuf);
        co_return Multiplex(s, config_, true);
    }

    static Task<void> Scavenger(std::weak_ptr<ClientImpl> weak) {
        for (;;) {
            // The sleep holds just the weak pointer, and self is dropped at the end of each round,
            // so this task does not keep a client alive. Once the client is gone or closed, the
            // task ends at its next wake, about 5 seconds later at most.
            co_await runtime::Sleep(std::chrono::seconds(5));
            std::shared_ptr<ClientImpl> self = weak.lock();
            if (!self) co_return;
            std::vector<TimedSession> expired;
            {
                std::lock_guard lock(self->connMu_);
                if (self->closed_) co_return;
                const auto now = self->now_();
                std::erase_if(self->scavenging_, [&](TimedSession& t) {
                    if (t.session->IsClosed()) {
                        log::Debugln("scavenger: session normally closed: %s", "kcp");
                        return true;
                    }
                    if (now > t.expiryDate) {
                        expired.push_back(t);
                        return true;
                    }
                    return false;
                });
            }
            for (TimedSession& t : expired) {
                log::Debugln("scavenger: session closed due to ttl: %s", "kcp");
                (void)t.session->Close();
            }
        }
    }

    Config config_;
    std::function<std::chrono::steady_clock::time_point()> now_ = [] {
        return std::chrono::steady_clock::now();
    };
    kcp::BlockCryptPtr block_;
    uint16_t numconn_;
    runtime::AsyncMutex dialMu_;  // held by one OpenStream from its slot's choice to its session's making
    mutable std::mutex
        connMu_;  // guards the slots, the counter and the scavenger's list; never held across I/O
    std::vector<TimedSession> muxes_;
    std::vector<TimedSession> scavenging_;
    uint16_t rr_ = 0;
    int lastSlot_ = -1;
    bool started_ = false, closed_ = false;
};

class ServerImpl final : public Server {
  public:
    explicit ServerImpl(Config c) : config_(std::move(c)) { block_ = NewBlock(config_); }

    Task<Error> Serve(net::PacketConnPtr pc, std::function<Task<void>(net::ConnPtr)> handler) override {
        if (Error err = config_.Validate()) co_return err;
        kcp::ListenerPtr l = kcp::ServeConn(block_ ? block_->Clone() : nullptr, config_.DataShard,
                                            config_.ParityShard, pc, false);
        (void)l->SetDSCP(config_.DSCP);
        (void)l->SetReadBuffer(config_.SockBuf);
        (void)l->SetWriteBuffer(config_.SockBuf);
        // One handler shared by every session's task, never copied into their frames.
        auto shared = std::make_shared<const Handler>(std::move(handler));
        auto live = std::make_shared<Live>(runtime::GetExecutor());
        for (;;) {
            Result<kcp::UDPSessionPtr> s = co_await l->AcceptKCP();
            if (!s) {
                (void)l->Close();
                co_await l->Wait();
                // Returns once every session's task has ended too.
                while (live->count > 0) co_await live->idle.Wait({});
                co_return s.Err();
            }
            Tune(**s, config_);
            // Counted before the spawn, so that Serve cannot find 0 while a session's task has yet
            // to start.
            ++live->count;
            runtime::Spawn(Session(Multiplex(*s, config_, false), shared, live));
        }
    }

  private:
    using Handler = std::function<Task<void>(net::ConnPtr)>;
    // The session tasks still running, on the serving loop.
    struct Live {
        explicit Live(runtime::Executor ex) : idle(std::move(ex)) {}
        int count = 0;
        runtime::Waker idle;
    };
    static Task<void> Session(mux::SessionPtr m, std::shared_ptr<const Handler> handler,
                              std::shared_ptr<Live> live) {
        for (;;) {
            Result<net::ConnPtr> stream = co_await m->Accept();
            if (!stream) break;
            // A task per stream keeps a slow handler from delaying the next Accept. These tasks
            // are not counted in live, so Serve does not wait for handlers, just for the sessions
            // they run on.
            runtime::Spawn((*handler)(*stream));
        }
        (void)m->Close();
        co_await m->Wait();
        // The last task to end wakes Serve, which checks the count again before it returns. The
        // count drops after the multiplexer's Wait, so a count of 0 means the sessions themselves
        // have ended.
        if (--live->count == 0) live->idle.Wake();
    }

    Config config_;
    kcp::BlockCryptPtr block_;
};

}  // namespace

void Config::FillDefaults() {
    if (Key.empty()) Key = kDefaultKey;
    if (Crypt.empty()) Crypt = "aes";
    if (Mode.empty()) Mode = "fast";
    Default(Conn, 1);
    Default(ScavengeTTL, 600);
    Default(MTU, 1350);
    Default(SndWnd, 128);
    Default(RcvWnd, 512);
    Default(DataShard, 10);
    Default(ParityShard, 3);
    Default(Interval, 50);
    Default(SockBuf, 4194304);
    Default(SmuxVer, 1);
    Default(SmuxBuf, 4194304);
    Default(FrameSize, 8192);
    Default(StreamBuf, 2097152);
    Default(KeepAlive, 10);
    // Runs after the defaults so that a preset has the last word: mode "fast" turns the default
    // Interval of 50 into 30, while a mode without a row keeps 50.
    for (const Preset& p : kPresets) {
        if (Mode == p.mode) {
            NoDelay = p.nodelay;
            Interval = p.interval;
            Resend = p.resend;
            NoCongestion = p.nc;
        }
    }
    if (SmuxVer > 2) {
        log::Warnln("unsupported smux version: %d", SmuxVer);
        SmuxVer = 2;
    }
    // Compared after ScavengeTTL got its default: AutoExpire 60 with no ScavengeTTL warns, since
    // 60 is below 600. Both values are kept as they are.
    if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
        log::Warnln(
            "WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
        log::Warnln("Try limiting scavengettl to a smaller value.");
    }
}

Error Config::Validate() const {
    if (Conn < 1 || Conn > 65535) return gofmt::Errorf("kcptun: conn %d out of range 1 to 65535", Conn);
    return Error();
}

kcp::BlockCryptPtr NewBlock(Config& config) {
    const std::string salt = Salt();
    // One derivation serves every cipher: 32 bytes from 4096 rounds, with shorter keys taken as
    // the first 16 or 24 of them. Both ends need the same salt, rounds and length, or they cannot
    // read each other's packets.
    const std::vector<uint8_t> pass =
        kcp::Pbkdf2Sha1(std::span(reinterpret_cast<const uint8_t*>(config.Key.data()), config.Key.size()),
                        std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 4096, 32);
    auto key = [&](size_t n) { return std::span(pass).first(n); };
    const std::string& c = config.Crypt;
    if (c == "null") return nullptr;
    if (c == "none") return kcp::NewBlockCrypt(kcp::Cipher::kNone, {});
    if (c == "aes-128") return kcp::NewBlockCrypt(kcp::Cipher::kAES, key(16));
    if (c == "aes-192") return kcp::NewBlockCrypt(kcp::Cipher::kAES, key(24));
    if (c == "aes-128-gcm") return kcp::NewBlockCrypt(kcp::Cipher::kAESGCM, key(16));
    if (c == "blowfish") return kcp::NewBlockCrypt(kcp::Cipher::kBlowfish, key(32));
    if (c == "twofish") return kcp::NewBlockCrypt(kcp::Cipher::kTwofish, key(32));
    if (c == "cast5") return kcp::NewBlockCrypt(kcp::Cipher::kCAST5, key(16));
    if (c == "3des") return kcp::NewBlockCrypt(kcp::Cipher::kTripleDES, key(24));
    if (c == "tea") return kcp::NewBlockCrypt(kcp::Cipher::kTEA, key(16));
    if (c == "xtea") return kcp::NewBlockCrypt(kcp::Cipher::kXTEA, key(16));
    if (c == "salsa20") return kcp::NewBlockCrypt(kcp::Cipher::kSalsa20, key(32));
    if (c == "xor") return kcp::NewBlockCrypt(kcp::Cipher::kXOR, key(32));
    // c refers to config.Crypt itself, so the assignment changes c as well. The caller's settings
    // then name the cipher that is really in use.
    if (c != "aes") config.Crypt = "aes";
    return kcp::NewBlockCrypt(kcp::Cipher::kAES, key(32));
}

ClientPtr NewClient(Config config) {
    config.FillDefaults();
    return std::make_shared<ClientImpl>(std::move(config));
}

ServerPtr NewServer(Config config) {
    config.FillDefaults();
    return std::make_shared<ServerImpl>(std::move(config));
}

}  // namespace core::kcptun
