/*
 * Runs a libssh client session in non-blocking mode on one asio loop and hands out its direct TCP
 * channels as ordinary net::Conn streams. NewClient moves to the home loop, attaches the stream,
 * sets the session up and drives the handshake; after that a single pump task watches the socket.
 * Channel calls try libssh first and, when nothing can move, park on a Waiter until Progress sees
 * new packets or drained output. Session state has no lock: calls from other threads hop to the
 * home loop by co_spawn or post, and the known-hosts check leaves it only while the handshake
 * waits for it. End is the one way down: it records the reason, wakes the parked tasks and fires
 * the done event.
 */
#include "core/engine/transport/ssh/ssh.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"

namespace core::ssh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Sole owner of a libssh key handle. Copying is deleted so that the handle is freed once; Get
// lends it out and the caller must not free it.
class PrivateKey {
  public:
    explicit PrivateKey(ssh_key key) : key_(key) {}
    ~PrivateKey() { ssh_key_free(key_); }
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ssh_key Get() const { return key_; }

  private:
    ssh_key key_;
};

namespace {

// The reason End falls back on when it is given an empty Error. Callers treat endErr_ as a failure
// once the session has ended, so it must not stay empty.
const Error ErrConnectionLost = errors::Sentinel("ssh: connection lost");

// libssh reports through a process-wide callback; its lines go to the debug log.
void logCallback(int, const char* function, const char* buffer, void*) {
    // Null pointers become empty strings here because building a std::string from null is
    // undefined.
    log::Debugln("[SSH] %s: %s", std::string(function ? function : ""), std::string(buffer ? buffer : ""));
}

// The library's set-up once, and its log callback on each thread that calls it (libssh keeps
// the callback per thread).
void initLibrary() {
    // A function-local static is initialised under the language's own guard, so several threads
    // may arrive here together and ssh_init still runs once.
    static const bool once = [] {
        ssh_init();
        return true;
    }();
    (void)once;
    thread_local bool logged = [] {
        ssh_set_log_callback(&logCallback);
        ssh_set_log_level(SSH_LOG_WARNING);
        return true;
    }();
    (void)logged;
}

// The key type's name, which a key's wire encoding starts with.
std::string typeOfBlob(const std::vector<uint8_t>& blob) {
    // The encoding opens with a four-byte big-endian length. For example 00 00 00 0b gives n = 11,
    // and the next 11 bytes read "ssh-ed25519". A blob too short for the length yields an empty
    // name.
    if (blob.size() < 4) return "";
    const size_t n = (size_t(blob[0]) << 24) | (size_t(blob[1]) << 16) | (size_t(blob[2]) << 8) | blob[3];
    // Compared by subtraction, which cannot wrap because the size is at least 4 here; a huge n is
    // therefore refused instead of running past the end.
    if (n > blob.size() - 4) return "";
    return std::string(blob.begin() + 4, blob.begin() + 4 + long(n));
}

// Gets the wire encoding by exporting the public half as base64 text and decoding it again. The
// key stays the caller's to free.
Result<std::vector<uint8_t>> blobOf(ssh_key key) {
    char* text = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || !text)
        return errors::New("ssh: cannot encode key");
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, text);
    // Freed before the decode result is looked at, so the failing path releases the text too.
    ssh_string_free_char(text);
    if (d.err) return errors::New("ssh: cannot encode key");
    return std::vector<uint8_t>(d.bytes.begin(), d.bytes.end());
}

// Deadlines travel as an integer so that they fit in an atomic; 0 stands for no deadline in both
// directions.
net::Deadline fromNanos(int64_t v) {
    return v == 0 ? net::Deadline{} : net::Deadline(std::chrono::nanoseconds(v));
}
int64_t toNanos(net::Deadline d) {
    if (d == net::Deadline{}) return 0;
    // The floor of 1 keeps a deadline at a negative clock value from being stored as something odd
    // or as 0: it becomes 1 ns, long past, and still counts as expired.
    return std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count());
}
bool passed(const std::atomic<int64_t>& d) {
    // Loaded once, so the zero test and the comparison see the same value even if another thread
    // sets a new deadline in between.
    const int64_t v = d.load();
    return v != 0 && fromNanos(v) <= Clock::now();
}

// A wake-up for one parked task on the client's loop; the task re-checks its condition.
class Waiter {
  public:
    explicit Waiter(asio::io_context& io) : timer_(io) {}
    Task<void> Wait(net::Deadline deadline) {
        // No deadline becomes the largest time point, so only Notify ends the wait. Setting the
        // expiry also cancels a wait already pending on this timer, which is why one Waiter serves
        // one parked task.
        timer_.expires_at(deadline == net::Deadline{} ? Clock::time_point::max() : deadline);
        boost::system::error_code ec;
        // Expiry and cancellation both land in ec and look alike to the caller, which must test
        // its own condition and deadline again.
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Cancels a wait in progress and leaves no trace otherwise: a Notify with nobody waiting is
    // lost. Callers must go from checking their condition to Wait without suspending in between.
    void Notify() { timer_.cancel(); }

  private:
    asio::steady_timer timer_;
};

// Whether fd is ready now for what events asks (poll with no wait): the loop's reactor reports
// edges only, and libssh may have left bytes behind its last read.
bool readyNow(int fd, short events) {
    pollfd p{fd, events, 0};
    // poll also reports hang-up and error states that were not asked for, so a dead socket counts
    // as ready and libssh gets to discover it.
    return ::poll(&p, 1, 0) > 0;
}

class ClientImpl;

// One direct TCP channel, on the client's loop.
struct ChannelState {
    // Shared between a ChannelConn and the handlers it posts. It does not free the channel: that
    // falls to the handler posted by ChannelConn::Close or, before a connection exists, to DialTCP
    // or abandonOpen.
    ChannelState(asio::io_context& io, ssh_channel ch) : channel(ch), readWaiter(io), writeWaiter(io) {}
    ssh_channel channel;
    // Touched on the loop only. Once true the channel has been freed or is about to be, so it must
    // be tested before each use of the handle.
    bool closed = false;
    // Atomic because the setters write them on the caller's thread while the loop reads them; 0
    // means none.
    std::atomic<int64_t> readDeadline{0}, writeDeadline{0};
    Waiter readWaiter, writeWaiter;
};

// Must be owned by a shared_ptr, since Handshake, DialTCP and Close take further references to
// keep it alive across suspensions and posted handlers.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
  public:
    ClientImpl(runtime::Loop& home, ConfigPtr config)
        : home_(home), io_(runtime::LoopContext(home)), config_(std::move(config)) {}

    ~ClientImpl() override {
        // The descriptor is held by both asio and libssh. Letting asio go first without closing
        // leaves ssh_free as the only closer; a second close could hit a number already reused
        // elsewhere.
        if (desc_) (void)desc_->release();  // libssh closes the descriptor
        // Freed ahead of the session, because the event still refers to the session added to it in
        // Handshake.
        if (event_) ssh_event_free(event_);
        if (session_) ssh_free(session_);  // closes the socket
        if (bridge_) (void)bridge_->Close();
    }

    runtime::Loop& Home() const { return home_; }
    asio::io_context& Io() const { return io_; }
    bool Ended() const { return ended_; }
    const Error& EndError() const { return endErr_; }

    // Takes the stream: a socket is handed to libssh itself, any other stream through one end of
    // a socket pair whose other end is relayed to it.
    Error Attach(net::ConnPtr conn) {
        int fd = -1;
        if (auto* raw = dynamic_cast<net::RawConn*>(conn.get())) {
            // Duplicates the socket so that libssh owns a descriptor of its own. The connection
            // stays open through the duplicate when conn is closed right after.
            Error err = raw->Control([&](net::RawSocket s) { fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0); });
            (void)conn->Close();
            if (err) return err;
            if (fd < 0) return net::NewSyscallError("dup", errno);
        } else {
            int sp[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp) != 0) {
                // Saved first, because closing conn may overwrite errno.
                const int code = errno;
                (void)conn->Close();
                return net::NewSyscallError("socketpair", code);
            }
            fd = sp[0];
            // One end goes to libssh and the relay copies between the other and conn. bridge_
            // keeps that other end reachable so that the destructor can close it.
            bridge_ = net::NewUnixConn(sp[1]);
            runtime::SpawnOn(home_, net::Relay(bridge_, std::move(conn)));
        }
        fd_ = fd;
        // asio uses this descriptor for readiness waits only; libssh does the reading and writing
        // on the same number.
        desc_.emplace(io_, fd);
        return {};
    }

    Error Setup(const std::string& host, uint16_t port) {
        session_ = ssh_new();
        if (!session_) {
            // Without a session nobody else will close the descriptor, so it is detached from asio
            // and closed here. fd_ then becomes -1, which makes the End call that NewClient issues
            // next skip its shutdown.
            if (desc_) (void)desc_->release();
            desc_.reset();
            ::close(std::exchange(fd_, -1));
            return errors::New("ssh: cannot make a session");
        }
        // With a descriptor supplied, libssh talks over it instead of dialling. The host and port
        // set below still matter as the name under which a host key is looked up and recorded.
        ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
        const int off = 0;
        const int verbosity = SSH_LOG_WARNING;
        // Switches off libssh's reading of the user's and the system's ssh configuration files,
        // which could otherwise change the options set here.
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &off);
        ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
        ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
        const unsigned int p = port;
        ssh_options_set(session_, SSH_OPTIONS_PORT, &p);
        // No known-hosts file is read while connecting (the record is consulted off the loop after).
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_USER, config_->User.c_str());
        if (!config_->HostKeyAlgorithms.empty()) {
            std::string list;
            // Builds the comma-separated form libssh takes: "ssh-ed25519" and "rsa-sha2-256"
            // become "ssh-ed25519,rsa-sha2-256". An empty setting leaves libssh's own preference
            // in place.
            for (const std::string& a : config_->HostKeyAlgorithms) list += (list.empty() ? "" : ",") + a;
            if (ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK)
                return errors::New(std::string("ssh: ") + ssh_get_error(session_));
        }
        // libssh updates these two structs as it works; Progress and the pump compare them over
        // time to tell whether anything moved.
        ssh_set_counters(session_, &sent_, &received_);
        // Makes calls return SSH_AGAIN instead of blocking the loop, which the retry loops in this
        // code rely on.
        ssh_set_blocking(session_, 0);
        return {};
    }

    // Connects, applies the configured host key check, then authenticates, in that order, so that
    // a refused host key stops the handshake before any credential is offered. The pump is not
    // running yet, so this task waits on the socket itself.
    Task<Error> Handshake(ContextPtr ctx) {
        auto self = shared_from_this();
        runtime::CancelRegistration reg;
        if (ctx && ctx->CanEnd()) {
            // The callback may fire on another thread, so it only posts to the loop, where desc_
            // may be touched. The weak reference keeps a pending cancel from prolonging the
            // client's life. Cancelling the descriptor ends the wait in waitSocket, which then
            // returns the context's error.
            std::weak_ptr<ClientImpl> weak = self;
            reg = ctx->OnCancel([weak, &io = io_] {
                asio::post(io, [weak] {
                    if (auto c = weak.lock(); c && c->desc_) c->desc_->cancel();
                });
            });
        }
        for (;;) {
            const int rc = ssh_connect(session_);
            if (rc == SSH_OK) break;
            if (rc != SSH_AGAIN) co_return libraryError();
            if (Error err = co_await waitSocket(ctx)) co_return err;
        }
        // Configured keys take precedence: when there are any, the known-hosts file is not
        // consulted.
        if (!config_->HostKeys.empty()) {
            if (Error err = checkHostKey()) co_return handshakeError(err);
        } else if (!config_->KnownHostsFile.empty()) {
            // The record is a file: read and appended on the blocking pool, while nothing else
            // touches the session.
            Error err = co_await runtime::Blocking([this] { return checkKnownHosts(); });
            if (err) co_return handshakeError(err);
        }
        std::vector<std::string> tried;
        bool done = false;
        // The key is tried before the password. A refusal moves on to the next method, while an
        // error, such as a lost connection or an ended context, stops the handshake.
        if (config_->Signer) {
            tried.push_back("publickey");
            Result<bool> ok = co_await authenticate(
                ctx, [&] { return ssh_userauth_publickey(session_, nullptr, config_->Signer->Get()); });
            if (!ok) co_return ok.Err();
            done = *ok;
        }
        if (!done && !config_->Password.empty()) {
            tried.push_back("password");
            Result<bool> ok = co_await authenticate(
                ctx, [&] { return ssh_userauth_password(session_, nullptr, config_->Password.c_str()); });
            if (!ok) co_return ok.Err();
            done = *ok;
        }
        if (!done) {
            std::string list;
            // With both methods refused the message lists "publickey password"; with neither
            // configured the brackets stay empty.
            for (const std::string& m : tried) list += (list.empty() ? "" : " ") + m;
            co_return handshakeError(errors::New("ssh: unable to authenticate, attempted methods [" + list +
                                                 "], no supported methods remain"));
        }
        event_ = ssh_event_new();
        if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK)
            co_return errors::New("ssh: cannot watch the session");
        // Starts the comparison at the present count, so packets from the handshake are not taken
        // for news.
        seen_ = received_.in_packets;
        // Started last: from here on the pump alone waits on the descriptor.
        runtime::SpawnOn(home_, pump(self));
        co_return Error{};
    }

    // Ends the connection on its loop: no libssh call runs after this but the final free.
    void End(Error err) {
        // The first caller's reason stands. Later calls are expected, since the pump, a failing
        // channel call and Close can each find the session finished.
        if (ended_) return;
        ended_ = true;
        alive_ = false;
        endErr_ = err ? std::move(err) : ErrConnectionLost;
        // Releasing cancels the outstanding wait, so the pump resumes and finds ended_ set. The
        // empty desc_ tells waitSocket the same thing.
        if (desc_) {
            (void)desc_->release();
            desc_.reset();
        }
        // Shut down but not closed: the peer learns of the end now, while the number stays
        // reserved until ssh_free closes it in the destructor.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        wakeAll();
        done_.Fire();
    }

    Task<Result<net::ConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) override;
    Task<void> abandonOpen(std::shared_ptr<ClientImpl> self, ssh_channel ch, std::string host, uint16_t port);

    bool Alive() const override { return alive_.load(); }
    Task<void> Wait() override { co_await done_.Wait(); }

    Error Close() override {
        if (done_.Fired()) return net::ErrClosed;
        auto self = shared_from_this();
        // Only queues the end, so the session may still be up when Close returns. Two quick calls
        // may both succeed; the second End then does nothing.
        asio::post(io_, [self] { self->End(net::ErrClosed); });
        return {};
    }

    // Parks the calling task until the session moves (a packet came, output drained) or the
    // deadline passes.
    Task<void> Park(Waiter& w, net::Deadline deadline) {
        // Runs up to the wait without suspending, so no wake-up can slip in between the caller's
        // check on the loop and the waiter joining the list.
        parked_.push_back(&w);
        // Remembers whether output was waiting, so that Progress can recognise the moment it
        // drains and wake a writer parked for that.
        wasPending_ = WritePending();
        kick();
        co_await w.Wait(deadline);
        // wakeAll leaves the list as it is, so each task takes its own entry out after waking.
        parked_.erase(std::find(parked_.begin(), parked_.end(), &w));
    }

    // After a libssh call: wakes the parked tasks when packets came in (they may be theirs), and
    // lets the pump watch for writability when output waits.
    void Progress() {
        // For example, with seen_ at 40 and 42 packets now received, the parked tasks are woken
        // and seen_ becomes 42. All are woken because a call made for one channel may have read
        // packets meant for another. Output going from pending to drained wakes them as well.
        const bool pending = WritePending();
        if (received_.in_packets != seen_ || (wasPending_ && !pending)) {
            seen_ = received_.in_packets;
            wakeAll();
        }
        wasPending_ = pending;
        kick();
    }

    // Tests ended_ first so that libssh is not asked about a finished session.
    bool WritePending() const { return !ended_ && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0; }

    std::string LibraryText() const { return ssh_get_error(session_); }
    // Separates a failed channel from a failed connection: empty while the session is up,
    // otherwise the reason it ended. A loss noticed here, ahead of the pump, ends the session on
    // the spot.
    Error Lost() {
        if (!ended_ && !alive()) End(errors::New("ssh: " + LibraryText()));
        return ended_ ? endErr_ : Error{};
    }

    ssh_session Session() const { return session_; }

  private:
    // Asks libssh itself and so belongs on the loop, unlike the flag behind Alive.
    bool alive() const {
        return ssh_is_connected(session_) &&
               (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
    }

    void wakeAll() {
        // Cancelling a timer only queues the resumption, so no task runs, or edits parked_, during
        // this loop.
        for (Waiter* w : parked_) w->Notify();
    }

    // The pump parks on readability only; output that waits needs writability too.
    void kick() {
        // Cancelling makes the pump go round again, and this time it sees the pending output and
        // waits for writability as well. Without it, queued data could sit until the peer happened
        // to send something.
        if (pumpParked_ && !pumpWantsWrite_ && WritePending() && desc_) desc_->cancel();
    }

    Error libraryError() {
        return handshakeError(errors::New(std::string("ssh: ") + ssh_get_error(session_)));
    }
    static Error handshakeError(const Error& cause) {
        return errors::New("ssh: handshake failed: " + cause.Message());
    }

    // Waits for readability, and writability too when write; a cancel of the descriptor ends it.
    Task<void> awaitSocket(bool write) {
        using namespace asio::experimental::awaitable_operators;
        // The codes are collected only so that a cancelled wait does not throw. They are not
        // reported, so callers must look at the state again afterwards.
        boost::system::error_code ec1, ec2;
        if (write) {
            // Whichever side becomes ready first cancels the other wait.
            co_await (desc_->async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec1)) ||
                      desc_->async_wait(asio::posix::descriptor_base::wait_write,
                                        asio::redirect_error(asio::use_awaitable, ec2)));
        } else {
            co_await desc_->async_wait(asio::posix::descriptor_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec1));
        }
    }

    // Waits until the socket can move what libssh waits for, or ctx ends (its error then).
    Task<Error> waitSocket(const ContextPtr& ctx) {
        // Tested before the wait because an already ended context need not cancel anything later,
        // and again after it because the cancel itself is what may have ended the wait.
        if (ctx && ctx->Err()) co_return ctx->Err();
        if (!desc_) co_return endErr_;
        const bool write = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
        if (!readyNow(fd_, POLLIN | (write ? POLLOUT : 0))) co_await awaitSocket(write);
        if (ctx && ctx->Err()) co_return ctx->Err();
        if (!desc_) co_return endErr_;
        co_return Error{};
    }

    template <class F>
    Task<Result<bool>> authenticate(const ContextPtr& ctx, F call) {
        // An unfinished non-blocking request is resumed by making the same call again, so call
        // must pass the same arguments each time.
        for (;;) {
            const int rc = call();
            if (rc == SSH_AUTH_SUCCESS) co_return true;
            // Partial success also counts as not done, so a server that wants a key and then a
            // password gets the second method from Handshake.
            if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) co_return false;
            if (rc != SSH_AUTH_AGAIN) co_return libraryError();
            if (Error err = co_await waitSocket(ctx)) co_return err;
        }
    }

    // The server's host key: its type name and wire encoding.
    Result<std::vector<uint8_t>> serverKey() {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key)
            return errors::New("ssh: no server host key");
        Result<std::vector<uint8_t>> blob = blobOf(key);
        ssh_key_free(key);
        return blob;
    }
    // Yields the type name, a space and the base64 of the blob, a form ParseAuthorizedKey reads,
    // so the key shown in a mismatch error can be used as a configured one.
    static std::string keyText(const std::vector<uint8_t>& blob) {
        return typeOfBlob(blob) + " " +
               base64::Encode(base64::Encoding::kStd,
                              std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    }

    Error checkHostKey() {
        Result<std::vector<uint8_t>> blob = serverKey();
        if (!blob) return blob.Err();
        for (const std::vector<uint8_t>& want : config_->HostKeys) {
            // Compares the complete encodings, type name included; one match among the configured
            // keys is enough.
            if (want == *blob) return {};
        }
        return errors::New("host key mismatch, server send :" + keyText(*blob));
    }

    // Accepts a host first seen (and records its key) or one that shows its recorded key.
    Error checkKnownHosts() {
        // This runs on a thread of the blocking pool, which needs its own log callback.
        initLibrary();
        const std::string& file = config_->KnownHostsFile;
        Result<std::vector<uint8_t>> blob = serverKey();
        if (!blob) return blob.Err();
        // Replaces the null path given in Setup. The global file keeps its null path, so this file
        // alone decides.
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, file.c_str());
        switch (ssh_session_is_known_server(session_)) {
            case SSH_KNOWN_HOSTS_OK:
                return {};
            // Not found means the file does not exist yet, unknown that it has no entry for this
            // host. Both count as a first meeting.
            case SSH_KNOWN_HOSTS_NOT_FOUND:
            case SSH_KNOWN_HOSTS_UNKNOWN:
                if (ssh_session_update_known_hosts(session_) != SSH_OK)
                    return errors::New("ssh: cannot record the host key in " + file + ": " +
                                       ssh_get_error(session_));
                log::Infoln("[SSH] host key %s recorded in %s", keyText(*blob), file);
                return {};
            // Either the recorded key differs or the host is recorded with another key type. Both
            // are refused and the file is left untouched.
            case SSH_KNOWN_HOSTS_CHANGED:
            case SSH_KNOWN_HOSTS_OTHER:
                return errors::New("host key mismatch, server send :" + keyText(*blob) +
                                   " (not the key recorded in " + file +
                                   "; remove the server's line there to accept a new key)");
            default:
                return errors::New("ssh: cannot read the host key record " + file + ": " +
                                   ssh_get_error(session_));
        }
    }

    // The one task that watches the socket once the session is up: it lets libssh read and flush,
    // then wakes the tasks that wait on the session.
    Task<void> pump(std::shared_ptr<ClientImpl> self) {
        // The self parameter keeps the client alive while this loop runs, so dropping every
        // outside reference does not end the session; Close or a lost connection does.
        while (!ended_) {
            const bool write = WritePending();
            if (!readyNow(fd_, POLLIN | (write ? POLLOUT : 0))) {
                pumpParked_ = true;
                // Tells kick what the pump is waiting for, so that it cancels the wait only when
                // writability is missing from it.
                pumpWantsWrite_ = write;
                co_await awaitSocket(write);
                pumpParked_ = false;
                // End may have run during the wait, after which the session and event must not be
                // driven any more.
                if (ended_) break;
            }
            const uint64_t before = received_.in_bytes + sent_.out_bytes;
            // A zero timeout handles what is ready and returns, so the loop is not blocked.
            if (ssh_event_dopoll(event_, 0) == SSH_ERROR || !alive()) {
                End(errors::New("ssh: " + LibraryText()));
                break;
            }
            Progress();
            // Nothing moved although the socket looked ready: let the loop's other tasks run first.
            if (received_.in_bytes + sent_.out_bytes == before) co_await runtime::Yield();
        }
    }

    runtime::Loop& home_;
    asio::io_context& io_;
    ConfigPtr config_;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    int fd_ = -1;
    std::optional<asio::posix::stream_descriptor> desc_;
    net::ConnPtr bridge_;
    ssh_counter_struct sent_{}, received_{};
    uint64_t seen_ = 0;
    // Borrowed pointers: each entry belongs to a task suspended in Park, which removes it before
    // the Waiter goes away.
    std::vector<Waiter*> parked_;
    bool wasPending_ = false;
    bool pumpParked_ = false;
    bool pumpWantsWrite_ = false;
    // Plain because only the loop uses it; alive_ beside it is the atomic counterpart that Alive
    // reads.
    bool ended_ = false;
    std::atomic<bool> alive_{true};
    Error endErr_;
    runtime::Event done_;
};

// A thin handle over ChannelState. Its methods may be called from any loop: Read and Write hop to
// the client's loop, the others post their work there.
class ChannelConn final : public net::Conn {
  public:
    ChannelConn(std::shared_ptr<ClientImpl> client, std::shared_ptr<ChannelState> s, net::AddrPtr local,
                net::AddrPtr remote)
        : client_(std::move(client)),
          s_(std::move(s)),
          local_(std::move(local)),
          remote_(std::move(remote)) {}
    ~ChannelConn() override { (void)Close(); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // Runs the same call again on the session's loop and waits for it, so the caller's buffer
        // must stay valid until the result arrives.
        if (!runtime::OnLoop(client_->Home()))
            co_return co_await asio::co_spawn(runtime::LoopExecutor(client_->Home()), Read(p),
                                              asio::use_awaitable);
        for (;;) {
            // Checked on every round, because a Close handled while the task was parked has freed
            // the channel.
            if (s_->closed) co_return net::IoResult{0, net::ErrClosed};
            if (client_->Ended()) co_return net::IoResult{0, client_->EndError()};
            if (passed(s_->readDeadline)) co_return net::IoResult{0, net::ErrDeadlineExceeded};
            if (p.empty()) co_return net::IoResult{};
            // libssh takes a 32-bit count and returns an int, so one call is capped at 2^30 bytes:
            // a 3 GiB buffer gets at most 1 GiB, reported as a short read.
            const uint32_t want = uint32_t(std::min<size_t>(p.size(), 1u << 30));
            const int n = ssh_channel_read_nonblocking(s_->channel, p.data(), want, 0);
            // The read may have taken in packets for other channels or queued a window update, so
            // the others are told before the result is judged.
            client_->Progress();
            if (n > 0) co_return net::IoResult{size_t(n), {}};
            if (n == SSH_EOF) co_return net::IoResult{0, errors::ErrEOF};
            if (n == SSH_ERROR) {
                if (Error lost = client_->Lost()) co_return net::IoResult{0, lost};
                co_return net::IoResult{0, errors::New("ssh: " + client_->LibraryText())};
            }
            // Zero bytes can mean either nothing yet or the end of the stream; only the latter
            // finishes the read.
            if (ssh_channel_is_eof(s_->channel)) co_return net::IoResult{0, errors::ErrEOF};
            if (Error lost = client_->Lost()) co_return net::IoResult{0, lost};
            co_await client_->Park(s_->readWaiter, fromNanos(s_->readDeadline.load()));
        }
    }

    // Finishes when all of p has been handed over and libssh's output has drained, so a slow
    // connection holds the writer back. On failure the count covers what libssh accepted, which
    // the peer need not have received.
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!runtime::OnLoop(client_->Home()))
            co_return co_await asio::co_spawn(runtime::LoopExecutor(client_->Home()), Write(p),
                                              asio::use_awaitable);
        size_t done = 0;
        for (;;) {
            if (s_->closed) co_return net::IoResult{done, net::ErrClosed};
            if (client_->Ended()) co_return net::IoResult{done, client_->EndError()};
            if (passed(s_->writeDeadline)) co_return net::IoResult{done, net::ErrDeadlineExceeded};
            if (done == p.size() && !client_->WritePending()) co_return net::IoResult{done, {}};
            // Never more than the peer's window: the library then queues the whole call at once.
            const uint32_t window = ssh_channel_window_size(s_->channel);
            if (done < p.size() && window > 0) {
                // With 100000 bytes to send and a window of 32768, the first call passes 32768.
                // The task then goes round, parks while the window is 0, and continues from offset
                // 32768 once the peer opens it again.
                const uint32_t n = uint32_t(std::min<size_t>(p.size() - done, window));
                const int w = ssh_channel_write(s_->channel, p.data() + done, n);
                client_->Progress();
                if (w == SSH_ERROR) {
                    if (Error lost = client_->Lost()) co_return net::IoResult{done, lost};
                    co_return net::IoResult{done, errors::New("ssh: " + client_->LibraryText())};
                }
                if (w > 0) {
                    done += size_t(w);
                    continue;
                }
            } else if (Error lost = client_->Lost()) {
                co_return net::IoResult{done, lost};
            }
            // Either the window is spent or the written bytes still wait in the library's output.
            co_await client_->Park(s_->writeWaiter, fromNanos(s_->writeDeadline.load()));
        }
    }

    Error Close() override {
        // The exchange lets one caller through, so the destructor's call after an explicit Close
        // cannot free the channel twice.
        if (closing_.exchange(true)) return net::ErrClosed;
        auto client = client_;
        auto s = s_;
        // The handler holds its own references, because the ChannelConn may be gone by the time it
        // runs.
        asio::post(client->Io(), [client, s] {
            // Set before the wake-ups and the free, so a resumed Read or Write leaves without
            // touching the channel.
            s->closed = true;
            s->readWaiter.Notify();
            s->writeWaiter.Notify();
            // After End the channel is only freed, as nothing can be sent any more.
            if (!client->Ended()) (void)ssh_channel_close(s->channel);
            ssh_channel_free(s->channel);
            if (!client->Ended()) client->Progress();
        });
        return {};
    }

    Error CloseWrite() override {
        if (closing_.load()) return net::ErrClosed;
        auto client = client_;
        auto s = s_;
        asio::post(client->Io(), [client, s] {
            // A Close handled earlier has already freed the channel, so this must come before its
            // use.
            if (s->closed || client->Ended()) return;
            (void)ssh_channel_send_eof(s->channel);
            client->Progress();
        });
        return {};
    }

    net::AddrPtr LocalAddr() const override { return local_; }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    Error SetReadDeadline(net::Deadline t) override {
        // Stored before the wake-up is posted, so a parked Read rereads the new deadline and
        // either fails or parks again with it.
        s_->readDeadline = toNanos(t);
        auto s = s_;
        asio::post(client_->Io(), [s] { s->readWaiter.Notify(); });
        return {};
    }
    Error SetWriteDeadline(net::Deadline t) override {
        s_->writeDeadline = toNanos(t);
        auto s = s_;
        asio::post(client_->Io(), [s] { s->writeWaiter.Notify(); });
        return {};
    }
    runtime::Loop* Home() const override { return &client_->Home(); }

  private:
    std::shared_ptr<ClientImpl> client_;  // the session outlives its channels
    std::shared_ptr<ChannelState> s_;
    net::AddrPtr local_, remote_;
    std::atomic<bool> closing_{false};
};

Task<Result<net::ConnPtr>> ClientImpl::DialTCP(ContextPtr ctx, std::string host, uint16_t port) {
    if (!runtime::OnLoop(home_))
        co_return co_await asio::co_spawn(runtime::LoopExecutor(home_), DialTCP(ctx, host, port),
                                          asio::use_awaitable);
    auto self = shared_from_this();
    if (ended_) co_return endErr_;
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) co_return errors::New("ssh: " + LibraryText());
    auto s = std::make_shared<ChannelState>(io_, ch);
    runtime::CancelRegistration reg;
    // A cancelled context wakes the task through the read waiter, which has no reader yet; the top
    // of the loop then picks up the context's error.
    if (ctx && ctx->CanEnd()) {
        reg = ctx->OnCancel([s, &io = io_] { asio::post(io, [s] { s->readWaiter.Notify(); }); });
    }
    Error err;
    for (;;) {
        if (ctx && ctx->Err()) {
            err = ctx->Err();
            break;
        }
        if (ended_) {
            err = endErr_;
            break;
        }
        // Repeated with the same arguments until it stops returning SSH_AGAIN. The last two give
        // the server an unspecified originator address and port.
        const int rc = ssh_channel_open_forward(ch, host.c_str(), port, "0.0.0.0", 0);
        Progress();
        if (rc == SSH_OK) break;
        if (rc != SSH_AGAIN) {
            // Refused: the channel never opened, so there is nothing to close on the server.
            err = Lost();
            if (!err) err = errors::New("ssh: " + LibraryText());
            ssh_channel_free(ch);
            co_return err;
        }
        co_await Park(s->readWaiter, {});
    }
    if (err) {
        // Given up while the server still answers the open: finish it in the background and close
        // what it opens, so that the server's channel does not linger.
        if (!ended_) {
            // Hands the channel over: abandonOpen frees it, so it must not be used here
            // afterwards.
            runtime::SpawnOn(home_, abandonOpen(self, ch, std::move(host), port));
        } else {
            ssh_channel_free(ch);
        }
        co_return err;
    }
    auto local = net::TCPAddr(netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
    // An IP literal gives a plain TCP address. A host name is kept as a name, because the server
    // resolves it, not this side.
    Result<netip::Addr> ip = netip::ParseAddr(host);
    net::AddrPtr remote = ip ? net::TCPAddr(netip::AddrPort(*ip, port))
                             : net::AddrPtr(std::make_shared<net::SocksAddr>(host, port));
    co_return net::ConnPtr(
        std::make_shared<ChannelConn>(std::move(self), std::move(s), std::move(local), std::move(remote)));
}

Task<void> ClientImpl::abandonOpen(std::shared_ptr<ClientImpl> self, ssh_channel ch, std::string host,
                                   uint16_t port) {
    // Needs a waiter of its own, since the dial that gave up takes its ChannelState with it.
    Waiter w(io_);
    int rc = SSH_AGAIN;
    // Has no deadline: it lasts until the server answers or the session ends.
    while (!ended_ && rc == SSH_AGAIN) {
        rc = ssh_channel_open_forward(ch, host.c_str(), port, "0.0.0.0", 0);
        Progress();
        if (rc == SSH_AGAIN) co_await Park(w, {});
    }
    if (rc == SSH_OK && !ended_) {
        (void)ssh_channel_close(ch);
        Progress();
    }
    // Reached on success, refusal and a lost session alike, so the channel is freed exactly once.
    ssh_channel_free(ch);
}

}  // namespace

Result<PrivateKeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
    initLibrary();
    // Copied because libssh wants null-terminated strings, which a string_view does not promise.
    const std::string pem(text), pass(passphrase);
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(pem.c_str(), pass.empty() ? nullptr : pass.c_str(), nullptr,
                                                 nullptr, &key);
    if (rc != SSH_OK || !key) {
        if (pass.empty())
            return errors::New("ssh: cannot parse the private key (encrypted keys need a passphrase)");
        return errors::New("ssh: cannot parse the private key (or the passphrase is wrong)");
    }
    return PrivateKeyPtr(std::make_shared<PrivateKey>(key));
}

// Splits the line at blanks outside quotes, takes the first field that names a key type and
// decodes the one after it. For example, command="a b" ssh-ed25519 KEY me gives four fields; the
// first is no type, the second matches and KEY is decoded.
Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line) {
    initLibrary();
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        size_t j = i;
        bool quoted = false;
        while (j < line.size() && (quoted || (line[j] != ' ' && line[j] != '\t'))) {
            // Quotes stay part of the field; they only stop the blanks between them from splitting
            // it.
            if (line[j] == '"') quoted = !quoted;
            j++;
        }
        if (j > i) fields.emplace_back(line.substr(i, j - i));
        i = j;
    }
    // Leading options come first when the first field names no key type.
    for (size_t k = 0; k + 1 < fields.size(); k++) {
        const enum ssh_keytypes_e type = ssh_key_type_from_name(fields[k].c_str());
        if (type == SSH_KEYTYPE_UNKNOWN) continue;
        ssh_key key = nullptr;
        // Once a type name has been found, a bad key ends the search; later fields are not tried.
        if (ssh_pki_import_pubkey_base64(fields[k + 1].c_str(), type, &key) != SSH_OK || !key) break;
        Result<std::vector<uint8_t>> blob = blobOf(key);
        ssh_key_free(key);
        if (!blob) return blob.Err();
        // The type written in the line must equal the one inside the encoding, so a line labelled
        // with one type but carrying another is refused.
        if (typeOfBlob(*blob) != fields[k]) break;
        return blob;
    }
    return errors::New("ssh: cannot parse the authorized key: " + std::string(line));
}

Task<Result<ClientPtr>> NewClient(ContextPtr ctx, net::ConnPtr conn, std::string host, uint16_t port,
                                  ConfigPtr config) {
    initLibrary();
    runtime::Loop* home = runtime::CurrentLoop();
    // A caller outside any loop gets the common home loop. The chosen loop is then fixed for the
    // client's whole life.
    if (!home) home = &runtime::HomeLoop();
    if (!runtime::OnLoop(*home))
        co_return co_await asio::co_spawn(runtime::LoopExecutor(*home),
                                          NewClient(ctx, conn, host, port, config), asio::use_awaitable);
    initLibrary();
    auto client = std::make_shared<ClientImpl>(*home, std::move(config));
    if (Error err = client->Attach(std::move(conn))) co_return err;
    if (Error err = client->Setup(host, port)) {
        // Ending the half-built client shuts the socket down and fires its done event before the
        // last reference is dropped.
        client->End(err);
        co_return err;
    }
    Error err = co_await client->Handshake(ctx);
    if (err) {
        client->End(err);
        co_return err;
    }
    // Reached only with the pump already started, so the caller gets a client that can dial at
    // once.
    co_return ClientPtr(std::move(client));
}

}  // namespace core::ssh
