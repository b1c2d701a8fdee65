#pragma once

// The app's small WebDAV client for its backup archive: OPTIONS, MKCOL, PUT and GET with Digest
// (MD5, with or without qop "auth") or Basic authentication, following redirects itself so that
// credentials reach only the origin the user named. Operations run on the thread that made the
// transport (the UI thread) and yield QFutures.

#include <QFuture>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace app::common {

class AppPath;

// A final status outside the accepted ones.
class DAVException : public std::runtime_error {
  public:
    DAVException(std::string method, std::string path, std::optional<int> statusCode,
                 std::optional<std::string> statusMessage);
    const std::string& method() const { return method_; }
    const std::string& path() const { return path_; }
    std::optional<int> statusCode() const { return statusCode_; }
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }

  private:
    std::string method_, path_;
    std::optional<int> statusCode_;
    std::optional<std::string> statusMessage_;
};

// The HTTP client's own failure: no response arrived (refused, timed out, TLS).
class HttpClientError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::optional<std::string> qop;  // "auth" or nothing
    std::optional<std::string> opaque;
    std::optional<std::string> algorithm;  // as the server wrote it

    // A challenge from one "www-authenticate" value; nothing when it is not an MD5 Digest one.
    static std::optional<DigestChallenge> parse(std::string_view headerValue);
    // The "authorization" value for a request to `address`. `cnonce` is drawn from a secure source
    // when not given.
    std::string authorize(std::string_view method, std::uint32_t nonceCount, std::string_view password,
                          std::string_view address, std::string_view user,
                          std::optional<std::string> cnonce = std::nullopt) const;
};

// Where the transport's access manager comes from and what each of its replies gets: the app's
// HTTP client factory installs its own (the app's proxy rule and certificate rule); without one, a
// plain manager.
struct DAVNetwork {
    std::function<QNetworkAccessManager*()> manager;
    std::function<void(QNetworkReply*)> watch;
};
void setDAVNetwork(DAVNetwork network);

class DAVTransport {
  public:
    static constexpr std::string_view kRemoteFolder = "/zelk-varnel";

    // Throws enums::FormatError when the address does not parse as a URI.
    DAVTransport(std::string user, std::string password, std::string_view address);
    ~DAVTransport();
    DAVTransport(const DAVTransport&) = delete;
    DAVTransport& operator=(const DAVTransport&) = delete;

    QFuture<void> options();
    QFuture<void> mkcol();
    QFuture<void> put(const std::string& path, std::string bytes);
    QFuture<std::string> get(const std::string& path);

    // The full address of a request for `path` below the base address.
    std::string resolve(std::string_view path, bool asCollection) const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class DAVClient {
  public:
    DAVClient(const std::string& uri, const std::string& user, const std::string& password,
              std::string fileName, AppPath* paths = nullptr);
    // From the WebDAV settings record (uri, user, password, fileName).
    template <class Props>
    explicit DAVClient(const Props& props, AppPath* paths = nullptr)
        : DAVClient(props.uri, props.user, props.password, props.fileName, paths) {}

    // Whether the server answers OPTIONS; a failure is logged and yields false.
    QFuture<bool> ping();
    // Uploads the archive as "/zelk-varnel/<file name>"; failures reach the caller.
    QFuture<bool> backup(const std::filesystem::path& archive);
    // Downloads it into `backupFilePath`; failures reach the caller.
    QFuture<bool> restore();

    const std::string& remotePath() const { return remotePath_; }

  private:
    std::shared_ptr<DAVTransport> transport_;
    std::string remotePath_;
    AppPath* paths_;
};

}  // namespace app::common
