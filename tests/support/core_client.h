#pragma once

// The app's end of the core's pipe, for tests that drive the real ZelkVarnelCore: it opens a fresh
// private pipe, starts the core with the pipe's address, accepts its connection (checking that the
// peer is the started process), speaks the length-prefixed JSON frames, and collects the answers
// and the event batches that the core sends.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/errors/errors.h"

namespace platform::pipe {
class Server;
}

namespace tests::support {

class CoreClient {
  public:
    struct Options {
        std::string binary;                      // the core program
        bool passAddress = true;                 // false starts it without the pipe argument
        std::vector<std::string> extraArgs;      // after the address
        std::map<std::string, std::string> env;  // added to the environment
        std::string stderrFile;                  // where the core's standard error and output go
        std::string stdoutFile;                  // standard output apart, when set
        // Only ends a start that hangs: a sanitized core on a loaded machine can take many seconds.
        std::chrono::milliseconds connectTimeout{120000};
        // True keeps every event and batch text from the start (for tests); false keeps events only
        // until TakeEvents takes them, so that a long-lived client stays small.
        bool keepHistory = true;
        // Keeps the pipe open for a core that the first one starts anew (AcceptRestarted).
        bool acceptRestarts = false;
    };

    // Opens the pipe, starts the core and waits for its connection.
    static core::Result<std::unique_ptr<CoreClient>> Start(Options options);
    // Starts the core without serving a pipe for it (for the exit paths); returns its pid.
    static core::Result<pid_t> Spawn(const Options& options, const std::string& address);
    // A fresh pipe address: `\\.\pipe\ZelkVarnelCore_` and 32 lowercase hex digits.
    static std::string NewPipeAddress();
    // Waits for a child to end; its wait status, or nullopt when it still runs after timeout.
    static std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);

    ~CoreClient();
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    // A call with a fresh id; the answer (the whole object) or nullopt after the timeout.
    std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& arguments,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A call without the arguments key.
    std::optional<nlohmann::json> CallNoArguments(
        const std::string& method, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The result of a call that must succeed; throws std::runtime_error otherwise.
    nlohmann::json Result(const std::string& method, const nlohmann::json& arguments);

    // Sends one frame holding payload; false when the pipe is gone.
    bool SendFrame(std::string_view payload);
    // Sends raw bytes (a header without its payload, a bad length).
    bool SendRaw(std::string_view bytes);
    // The answer with this id, waiting for it.
    std::optional<nlohmann::json> WaitAnswer(const std::string& id, std::chrono::milliseconds timeout);
    // The answers received so far whose id key is absent.
    std::vector<nlohmann::json> AnswersWithoutId();
    size_t AnswerCount();

    // Every event received so far ({"type":..,"data":..}), in order.
    std::vector<nlohmann::json> Events();
    // The events received since the last call, in order, waiting up to timeout for the first one;
    // they are no longer kept here (without keepHistory).
    std::vector<nlohmann::json> TakeEvents(std::chrono::milliseconds timeout);
    // How many events are held for Events or TakeEvents.
    size_t HeldEvents();
    // The sizes of the event batches received so far, and the raw text of each.
    std::vector<std::string> BatchTexts();
    // The first event (from the start) for which pred holds, waiting for it.
    std::optional<nlohmann::json> WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                            std::chrono::milliseconds timeout);

    // The port in the first log line holding mark (such as "HTTP[in] proxy listening at:
    // 127.0.0.1:"), right after it, waiting for the line (logs must be on); nullopt without one.
    // A listener on port 0 takes a port no other program holds, as one picked before the core
    // binds it may be.
    std::optional<uint16_t> LoggedPort(const std::string& mark, std::chrono::milliseconds timeout);

    // Once the core has closed its end: waits for a process of this user to connect to the same
    // pipe (the core started anew with the same arguments) and makes it the core this client talks
    // to. With acceptRestarts only. The new core is the old one's child: only a subreaper (or the
    // old core's parent, once the old core has ended) can wait for its exit.
    bool AcceptRestarted(std::chrono::milliseconds timeout);

    pid_t Pid() const { return pid_; }
    // Closes the app's end; the core then runs its clean-up and exits.
    void ClosePipe();
    // Whether the core closed its end.
    bool Disconnected();
    // The core's wait status once it has ended, or nullopt after the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    void Kill(int signal);
    // What the core wrote to standard error (and output) so far.
    std::string Stderr() const;

  private:
    CoreClient() = default;
    void readLoop();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int fd_ = -1;
    std::string stderrFile_;
    std::string ownedLog_;
    bool keepHistory_ = true;
    std::thread reader_;
    std::unique_ptr<platform::pipe::Server> server_;  // with acceptRestarts
    mutable std::mutex mu_;                           // guards everything below
    std::condition_variable changed_;
    std::map<std::string, nlohmann::json> answers_;
    std::vector<nlohmann::json> answersWithoutId_;
    size_t answerCount_ = 0;
    std::vector<nlohmann::json> events_;
    size_t taken_ = 0;  // events_ already handed out by TakeEvents (with keepHistory)
    std::vector<std::string> batches_;
    bool disconnected_ = false;
    uint64_t nextId_ = 0;
    std::mutex writeMu_;  // one frame at a time
};

}  // namespace tests::support
