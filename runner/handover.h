#pragma once

// Single-instance hand-over: a second start gives its arguments to the running instance over a
// Unix stream socket in a private directory of the user's runtime directory, and exits.
//
// A message is one JSON array of texts followed by a line feed. The reader takes at most
// `kMaxHandoverMessage` bytes; anything else is dropped by the receiving side with a log line.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLocalServer;
class QObject;

namespace runner {

inline constexpr std::size_t kMaxHandoverMessage = 1024 * 1024;
// How long a sender may take to finish its message.
inline constexpr int kHandoverReadBudgetMs = 5000;

// Incremental reader of one hand-over message.
class HandoverReader {
  public:
    enum class State { reading, done, malformed, tooLong };

    // Feeds received bytes; bytes after a finished message are ignored.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    // The arguments, once done.
    const std::vector<std::string>& arguments() const { return arguments_; }

  private:
    State state_ = State::reading;
    std::string buffer_;
    std::vector<std::string> arguments_;
};

// The message for a list of arguments.
std::string EncodeHandover(const std::vector<std::string>& arguments);

// The directory of the socket, made (mode 0700) when missing. Empty when it cannot be made or
// is not a directory owned by this user and closed to everyone else.
std::string HandoverDirectory();
std::string HandoverSocketPath();

// Sends the arguments to a running instance. False when none listens at the socket.
bool SendToRunningInstance(const std::string& socketPath, const std::vector<std::string>& arguments);

// The running instance's end: takes each sender's message on the Qt event loop and hands the
// arguments to `onArguments`. Replaces a socket that nobody listens at.
class HandoverServer {
  public:
    using Handler = std::function<void(const std::vector<std::string>&)>;
    HandoverServer(std::string socketPath, Handler onArguments, QObject* parent);
    ~HandoverServer();
    HandoverServer(const HandoverServer&) = delete;
    HandoverServer& operator=(const HandoverServer&) = delete;

    bool listening() const;

  private:
    void accept();
    std::string path_;
    Handler handler_;
    QLocalServer* server_ = nullptr;
};

}  // namespace runner
