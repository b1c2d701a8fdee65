#pragma once

// The app's client of the helper service's loopback HTTP API: whether a helper is installed,
// current and willing to start this app's core (`readiness`), and the start and stop of a core for
// a pipe and session. Every outcome is a typed answer or a HelperException with a stable code.
// `CoreManifest` reads the digest of the core that the app ships beside itself. Runs on the app's
// event loop; the proxy is never used.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/enum/errors.h"

namespace app::core::desktop {

using common::Deferred;
using enums::HelperException;

enum class HelperReadiness { ready, notReady, manifestMissing };
std::string_view NameOf(HelperReadiness r);

struct HelperStartResponse {
    std::string sessionId;
    std::int64_t pid = 0;
};
struct HelperStopResponse {
    bool stopped = false;
};

class CoreManifest {
  public:
    // The file is read at most this large; anything bigger is no manifest.
    static constexpr std::size_t kMaxSize = 64 * 1024;
    // `manifest.json` beside the running executable.
    static std::filesystem::path _defaultPath();
    // The digest (64 lower-case hexadecimal characters), or none. Never fails.
    static std::optional<std::string> readCoreSha256(const std::filesystem::path& path = _defaultPath());
    // The same of the file's text.
    static std::optional<std::string> parseCoreSha256(std::string_view text);
};

// The helper's answers as the client reads them; each fails with HelperException.
struct HelperAnswer {
    int status = 0;                       // 0: no response at all
    std::optional<std::string> protocol;  // x-zelkvarnel-helper-protocol
    std::string body;
    std::string error;  // the transport's failure, when status is 0
};
// Reads one HTTP/1.1 answer as it arrives: the status, the protocol header and a body of at most
// 1 MiB, delimited by its Content-Length or by the end of the connection.
class HelperAnswerReader {
  public:
    static constexpr std::size_t kMaxHead = 64 * 1024;
    // True once the answer is whole or broken.
    bool feed(std::string_view bytes);
    // The peer closed its end.
    void close();
    void fail(std::string error);
    bool done() const { return done_; }
    const HelperAnswer& answer() const { return answer_; }

  private:
    bool head(std::string_view head);
    std::string buffer_;
    std::optional<std::size_t> bodyAt_;
    std::optional<std::size_t> length_;
    HelperAnswer answer_;
    bool done_ = false;
};

// What a ping's answer says of the helper; the failure is logged when `logFailure`.
HelperReadiness _pingReadiness(const HelperAnswer& answer, const std::filesystem::path& helperPath,
                               bool logFailure);
HelperStartResponse _parseStartResponse(const HelperAnswer& answer, const std::string& sessionId);
HelperStopResponse _parseStopResponse(const HelperAnswer& answer, const std::string& sessionId);

class HelperClient {
  public:
    static constexpr std::uint16_t kDefaultPort = 47990;
    static constexpr std::string_view kProtocol = "6";
    static constexpr std::chrono::milliseconds kConnectTimeout{300};
    static constexpr std::chrono::seconds kPingTimeout{2};
    static constexpr std::chrono::seconds kStartTimeout{15};
    static constexpr std::chrono::seconds kStopTimeout{6};
    // An answer beyond this is refused.
    static constexpr std::int64_t kMaxAnswer = 1 << 20;

    // The connect time-out, and the receive time-outs of each request.
    struct Timeouts {
        std::chrono::milliseconds connect = kConnectTimeout;
        std::chrono::milliseconds ping = kPingTimeout;
        std::chrono::milliseconds start = kStartTimeout;
        std::chrono::milliseconds stop = kStopTimeout;
    };
    struct Options {
        std::uint16_t port = defaultPort();
        Timeouts timeouts;
        std::filesystem::path helperPath = _defaultHelperPath();
        std::function<std::string()> readCoreSha256 = _readBundledCoreSha256;
    };
    // $ZELKVARNEL_HELPER_PORT when it holds a port, else 47990.
    static std::uint16_t defaultPort();
    // `ZelkVarnelHelperService` beside the running executable.
    static std::filesystem::path _defaultHelperPath();
    static std::string _readBundledCoreSha256();

    HelperClient();
    explicit HelperClient(Options options);
    ~HelperClient();
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // Never fails; a failure is logged at warning level when `logFailure`.
    Deferred<HelperReadiness> readiness(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                        bool logFailure = true);
    Deferred<HelperStartResponse> start(const std::string& address, const std::string& sessionId);
    Deferred<HelperStopResponse> stop(const std::string& sessionId);

    const std::filesystem::path& helperPath() const { return options_.helperPath; }

  private:
    std::string _readCoreSha256Once();
    Deferred<HelperAnswer> _send(const std::string& method, const std::string& target, std::string body,
                                 std::chrono::milliseconds receiveTimeout,
                                 std::optional<std::chrono::milliseconds> deadline);
    template <class T, class Parse>
    Deferred<T> _request(const std::string& path, const common::Json& body, std::chrono::milliseconds timeout,
                         const std::string& sessionId, const char* operation, Parse parse);

    Options options_;
    std::string cachedDigest_;
};

// The process's helper client.
HelperClient& helperClient();

}  // namespace app::core::desktop
