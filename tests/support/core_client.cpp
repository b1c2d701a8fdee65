/*
 * Starts a core program as a child process and talks to it over a pipe, in frames of a 4-byte
 * little-endian length and a JSON text. Start listens, spawns the child, accepts its connection
 * and starts a reader thread. From then on readLoop sorts what arrives into answers and events,
 * and the methods that wait for these sleep on changed_ until it delivers or the pipe ends. mu_
 * guards what the reader shares with callers, while writeMu_ keeps whole writes apart.
 * AcceptRestarted takes over a new process once the old connection has ended.
 */
#include "tests/support/core_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/pipe/pipe.h"

namespace tests::support {

namespace {

core::Error sysError(const std::string& what) {
    return core::errors::New(what + ": " + std::strerror(errno));
}

// Reads exactly n bytes, going on after short reads and signals. The end of the stream counts as
// failure even when part of the bytes came.
bool readFullFd(int fd, char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool writeFullFd(int fd, const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a plain write would
        // raise SIGPIPE and could end the test program.
        ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Sixteen random bytes become 32 hex digits, high half first (0xa7 gives "a7"), so that clients
// running side by side get different addresses.
std::string CoreClient::NewPipeAddress() {
    unsigned char bytes[16];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    static const char hex[] = "0123456789abcdef";
    std::string name = "\\\\.\\pipe\\ZelkVarnelCore_";
    for (unsigned char b : bytes) {
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 0xf]);
    }
    return name;
}

core::Result<pid_t> CoreClient::Spawn(const Options& options, const std::string& address) {
    // Everything the child needs is made here: between fork and exec a copy of a threaded program
    // may only make system calls, as another thread may have held the allocator's lock at the fork.
    std::vector<std::string> args{options.binary};
    if (options.passAddress) args.push_back(address);
    for (const auto& a : options.extraArgs) args.push_back(a);
    // These pointers lead into the strings of args, which must not grow or change from here until
    // the exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        const std::string_view name = var.substr(0, var.find('='));
        // Variables that options.env sets are left out here, so that the child does not see the
        // same name twice with two values.
        if (name != "ZELKVARNEL_PIPE_FD" && !options.env.contains(std::string(name))) vars.emplace_back(var);
    }
    for (const auto& [k, v] : options.env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return sysError("fork");
    if (pid == 0) {
        if (!options.stderrFile.empty()) {
            // O_CLOEXEC closes this descriptor at the exec, while the copies made by dup2 stay
            // open as the child's output.
            int log = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0) {
                ::dup2(log, 1);
                ::dup2(log, 2);
            }
        }
        // Runs after the log is in place, so stdout moves to its own file and stderr stays in the
        // log.
        if (!options.stdoutFile.empty()) {
            int out = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) ::dup2(out, 1);
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the parent; the parent sees exit code 127.
        _exit(127);
    }
    return pid;
}

// Polls every 5 ms and returns the raw wait status, not the exit code: exit code 1 reads as 256.
// Empty means the time ran out or waitpid failed, as it does for a process that is not a child of
// this one.
std::optional<int> CoreClient::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

core::Result<std::unique_ptr<CoreClient>> CoreClient::Start(Options options) {
    std::unique_ptr<CoreClient> c(new CoreClient());
    // Without a log file given, a temporary one is made; ownedLog_ records it for the destructor
    // to delete. A file named by the caller is kept.
    if (options.stderrFile.empty()) {
        char tmpl[] = "/tmp/core-client-log-XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) return sysError("mkstemp");
        ::close(fd);
        options.stderrFile = tmpl;
        c->ownedLog_ = tmpl;
    }
    c->stderrFile_ = options.stderrFile;
    c->keepHistory_ = options.keepHistory;
    std::string address = NewPipeAddress();
    // Listening comes before the spawn, so the child finds the pipe however early it connects.
    auto server = platform::pipe::Server::Listen(address);
    if (!server)
        return core::errors::New("listen on the pipe: " + platform::common::Describe(server.Error()));
    auto pid = Spawn(options, address);
    if (!pid) return pid.Err();
    // From here on, an early return destroys c, and its destructor kills and reaps the child.
    c->pid_ = *pid;
    // Waited for in slices, so that a core that dies on the way says so at once.
    const auto until = std::chrono::steady_clock::now() + options.connectTimeout;
    int ready = 0;
    // A poll interrupted by a signal returns -1 and is repeated like one that timed out.
    while (ready <= 0) {
        pollfd p{server->NativeHandle(), POLLIN, 0};
        ready = ::poll(&p, 1, 100);
        if (ready > 0) break;
        int status = 0;
        if (::waitpid(c->pid_, &status, WNOHANG) == c->pid_) {
            // The child is already reaped, so the destructor must not signal a number the system
            // may give to another process.
            c->pid_ = -1;
            return core::errors::New("the core exited before it connected to the pipe (status " +
                                     std::to_string(status) + ")");
        }
        if (std::chrono::steady_clock::now() >= until) return core::errors::New("the core did not connect to the pipe");
    }
    auto conn = server->Accept();
    if (!conn) return core::errors::New("accept: " + platform::common::Describe(conn.Error()));
    // The app accepts the core only when the peer is the process it started.
    auto peer = conn->PeerPid();
    if (!peer || *peer != c->pid_) return core::errors::New("the pipe's peer is not the started core");
    c->fd_ = conn->Release();
    // Moved into the client, the listener outlives this function and can accept a later process.
    if (options.acceptRestarts) c->server_ = std::make_unique<platform::pipe::Server>(std::move(*server));
    c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
    return c;
}

// Works only for a client started with acceptRestarts whose old connection has ended. The new peer
// must run as the same user, but its process id may be any, and it becomes the one that Kill and
// WaitExit act on.
bool CoreClient::AcceptRestarted(std::chrono::milliseconds timeout) {
    if (!server_ || !Disconnected()) return false;
    auto conn = server_->AcceptFromUser(::geteuid(), timeout);
    if (!conn) return false;
    auto peer = conn->PeerPid();
    if (!peer) return false;
    // The old reader uses fd_ without the lock, so it must be gone before the descriptor is
    // replaced. It is joined before mu_ is taken, since its last step needs that lock.
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = conn->Release();
    pid_ = *peer;
    reaped_ = false;
    status_ = 0;
    disconnected_ = false;
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

// The order matters: closing the pipe wakes the reader, joining it ends the use of fd_, and only
// then is the descriptor closed.
CoreClient::~CoreClient() {
    ClosePipe();
    if (reader_.joinable()) reader_.join();
    // The check for a positive pid_ matters, as kill with -1 would signal every process it is
    // allowed to.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (!ownedLog_.empty()) ::unlink(ownedLog_.c_str());
}

void CoreClient::readLoop() {
    std::string payload;
    for (;;) {
        unsigned char header[4];
        if (!readFullFd(fd_, reinterpret_cast<char*>(header), 4)) break;
        // The lowest byte comes first: 2c 01 00 00 is 0x12c, a payload of 300 bytes.
        uint32_t n = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                     uint32_t(header[3]) << 24;
        payload.resize(n);
        if (n > 0 && !readFullFd(fd_, payload.data(), n)) break;
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // is passed over below.
        auto doc = nlohmann::json::parse(payload, nullptr, false);
        std::lock_guard lock(mu_);
        if (doc.is_object() && doc.value("method", "") == "message") {
            if (keepHistory_) batches_.push_back(payload);
            if (doc.contains("arguments") && doc["arguments"].is_array()) {
                // One message can carry several events; they are stored singly, in the order of
                // arrival.
                for (auto& e : doc["arguments"]) events_.push_back(e);
            }
        } else if (doc.is_object()) {
            answerCount_++;
            if (doc.contains("id") && doc["id"].is_string()) {
                // A second answer with the same id replaces the first, though answerCount_ counts
                // both.
                answers_[doc["id"].get<std::string>()] = doc;
            } else {
                answersWithoutId_.push_back(doc);
            }
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Set under the lock and announced, so that waiting callers return at once instead of sitting
    // out their timeouts.
    disconnected_ = true;
    changed_.notify_all();
}

bool CoreClient::SendRaw(std::string_view bytes) {
    // Held for the whole write, so that frames from different threads do not mix. mu_ is held only
    // to fetch the descriptor, which lets the reader deliver answers while a write blocks.
    std::lock_guard lock(writeMu_);
    int fd;
    {
        std::lock_guard l(mu_);
        fd = fd_;
    }
    return fd >= 0 && writeFullFd(fd, bytes.data(), bytes.size());
}

bool CoreClient::SendFrame(std::string_view payload) {
    std::string frame(4, '\0');
    auto n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; i++) frame[i] = static_cast<char>(n >> (8 * i) & 0xff);
    frame.append(payload);
    return SendRaw(frame);
}

// The answer stays stored, so asking again for the same id returns it at once. An answer that came
// before the disconnect is still found.
std::optional<nlohmann::json> CoreClient::WaitAnswer(const std::string& id,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || disconnected_; })) {
        return std::nullopt;
    }
    auto it = answers_.find(id);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

std::optional<nlohmann::json> CoreClient::Call(const std::string& method, const nlohmann::json& arguments,
                                               std::chrono::milliseconds timeout) {
    std::string id;
    {
        std::lock_guard lock(mu_);
        // Numbered under the lock, so calls from several threads get different ids: "c1", "c2" and
        // so on.
        id = "c" + std::to_string(++nextId_);
    }
    nlohmann::json call{{"id", id}, {"method", method}, {"arguments", arguments}};
    if (!SendFrame(call.dump())) return std::nullopt;
    return WaitAnswer(id, timeout);
}

std::optional<nlohmann::json> CoreClient::CallNoArguments(const std::string& method,
                                                          std::chrono::milliseconds timeout) {
    std::string id;
    {
        std::lock_guard lock(mu_);
        id = "c" + std::to_string(++nextId_);
    }
    // The "arguments" key is absent here, which differs from sending it as null or empty.
    nlohmann::json call{{"id", id}, {"method", method}};
    if (!SendFrame(call.dump())) return std::nullopt;
    return WaitAnswer(id, timeout);
}

nlohmann::json CoreClient::Result(const std::string& method, const nlohmann::json& arguments) {
    auto answer = Call(method, arguments);
    if (!answer) throw std::runtime_error("no answer to " + method);
    if (answer->contains("error")) throw std::runtime_error(method + " failed: " + answer->dump());
    // An answer with neither "error" nor "result" gives a null value.
    return (*answer)["result"];
}

std::vector<nlohmann::json> CoreClient::AnswersWithoutId() {
    std::lock_guard lock(mu_);
    return answersWithoutId_;
}

size_t CoreClient::AnswerCount() {
    std::lock_guard lock(mu_);
    return answerCount_;
}

std::vector<nlohmann::json> CoreClient::Events() {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<nlohmann::json> CoreClient::TakeEvents(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return events_.size() > taken_ || disconnected_; });
    std::vector<nlohmann::json> out;
    // With history, events_ keeps everything and taken_ marks where the next call begins: after 3
    // events and then 2 more, the second call returns the last 2. Without it, the swap empties
    // events_ and taken_ stays 0.
    if (keepHistory_) {
        out.assign(events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.end());
        taken_ = events_.size();
    } else {
        out.swap(events_);
    }
    return out;
}

size_t CoreClient::HeldEvents() {
    std::lock_guard lock(mu_);
    return events_.size();
}

std::vector<std::string> CoreClient::BatchTexts() {
    std::lock_guard lock(mu_);
    return batches_;
}

// Searches all held events from the oldest, including those that came before the call, and removes
// none. pred runs with mu_ held, so it must not call methods of this client that take that lock.
std::optional<nlohmann::json> CoreClient::WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_) {
            if (pred(e)) {
                found = e;
                return true;
            }
        }
        return disconnected_;
    });
    return found;
}

std::optional<uint16_t> CoreClient::LoggedPort(const std::string& mark, std::chrono::milliseconds timeout) {
    const auto payload = [](const nlohmann::json& e) -> std::string {
        if (e["type"] != "log") return {};
        return e["data"]["Payload"].get<std::string>();
    };
    auto line = WaitEvent([&](const nlohmann::json& e) { return payload(e).find(mark) != std::string::npos; },
                          timeout);
    if (!line) return std::nullopt;
    const std::string text = payload(*line);
    // Reads the digits right after the mark: with the mark "port=", the line "port=7890 open"
    // gives 7890. No digits give 0, which is refused below.
    const unsigned long port = std::strtoul(text.c_str() + text.find(mark) + mark.size(), nullptr, 10);
    if (port == 0 || port > 65535) return std::nullopt;
    return uint16_t(port);
}

void CoreClient::ClosePipe() {
    std::lock_guard lock(mu_);
    // shutdown wakes a reader blocked in read but keeps the descriptor open, so its number cannot
    // be reused while that thread still holds it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool CoreClient::Disconnected() {
    std::lock_guard lock(mu_);
    return disconnected_;
}

std::optional<int> CoreClient::WaitExit(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so the status is kept for later calls.
    if (reaped_) return status_;
    auto s = WaitExit(pid_, timeout);
    if (s) {
        reaped_ = true;
        status_ = *s;
    }
    return s;
}

void CoreClient::Kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::string CoreClient::Stderr() const {
    std::ifstream in(stderrFile_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tests::support
