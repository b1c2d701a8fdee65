/*
 * Checks the WebDAV client in three settings: parsing, hashing and address building without any
 * traffic, exchanges with a real apache2, and exchanges with an in-process HTTP server whose
 * answers the test scripts. The apache2 and one in-process server, which stands for a foreign
 * origin, start once for the whole DAVServer suite, and its tests are skipped when apache2 cannot
 * start. The in-process server lives on the test's own thread, so it reads and answers only while
 * that thread's event loop runs, as it does during an Await. Results are judged from the server's
 * side where possible, by stored files and recorded requests, and not only by what the client
 * reports.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/common/dav.h"
#include "app/common/dav_test_server.h"
#include "app/common/log_capture.h"
#include "app/common/paths.h"
#include "app/common/qt_test_support.h"
#include "app/common/silent_server.h"
#include "app/common/strings.h"
#include "app/common/test_files.h"
#include "app/enum/errors.h"

namespace app::common {
namespace {

namespace fs = std::filesystem;
using namespace dav_testing;

// A transport's access manager goes by deleteLater, which the test's loop never reaches: it goes
// before the process exits, and its network thread with it.
struct DeferredDeletes : ::testing::Environment {
    // The null receiver covers pending deletions of all objects on this thread, while the event
    // type leaves other posted events alone.
    void TearDown() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};
// The variable exists only so that its initialiser registers the environment before main runs the
// tests. Googletest takes ownership and deletes it.
[[maybe_unused]] const auto* const kDeferredDeletes = ::testing::AddGlobalTestEnvironment(new DeferredDeletes);

// ---- Offline: challenges, answers and addresses ----

TEST(DigestChallenge, ParsesMd5ChallengesOnly) {
    // Of the offered list "auth,auth-int" only "auth" is kept, as it is the one form the client
    // answers.
    auto c = DigestChallenge::parse(
        R"(Digest realm="dav files", nonce="abc123", qop="auth,auth-int", opaque="xyz", algorithm=MD5)");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->realm, "dav files");
    EXPECT_EQ(c->nonce, "abc123");
    EXPECT_EQ(c->qop, "auth");
    EXPECT_EQ(c->opaque, "xyz");
    EXPECT_EQ(c->algorithm, "MD5");

    // The scheme and the parameter names match in any letter case, blanks around "=" are allowed
    // and values may be unquoted. A missing realm gives an empty string, not a refusal.
    auto bare = DigestChallenge::parse("digest NONCE = n1 , Nonce=n2");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->nonce, "n2");  // a later parameter replaces an earlier one
    EXPECT_EQ(bare->realm, "");
    EXPECT_FALSE(bare->qop);
    EXPECT_FALSE(bare->algorithm);

    // Each value is refused for one reason: another scheme, no nonce, then two algorithms other
    // than plain MD5.
    for (const char* refused :
         {R"(Basic realm="x")", R"(Digest realm="x")", R"(Digest nonce="n", algorithm=MD5-sess)",
          R"(Digest nonce="n", algorithm=SHA-256)"})
        EXPECT_FALSE(DigestChallenge::parse(refused)) << refused;
    // An offer without "auth" is still a valid challenge; with qop empty, it is answered in the
    // older form.
    auto intOnly = DigestChallenge::parse(R"(Digest nonce="n", qop="auth-int")");
    ASSERT_TRUE(intOnly);
    EXPECT_FALSE(intOnly->qop);
}

// Both cases compare the whole header text, so they also pin the parameter order and the quoting:
// qop, nc and algorithm go out bare, the others in quotes.
TEST(DigestChallenge, AnswersAsRfc2617Computes) {
    // The worked example of RFC 2617, section 3.5.
    DigestChallenge c{.realm = "testrealm@host.com",
                      .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                      .qop = "auth",
                      .opaque = "5ccc069c403ebaf9f0171e9517f40e41",
                      .algorithm = std::nullopt};
    // Passing the client nonce makes the response reproducible. The uri is the address without
    // scheme and host, and the count 1 is written as eight digits, 00000001.
    EXPECT_EQ(c.authorize("GET", 1, "Circle Of Life", "http://www.nowhere.org/dir/index.html", "Mufasa",
                          "0a4f113b"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
              "qop=auth, nc=00000001, cnonce=\"0a4f113b\"");

    // Without qop the response is MD5(HA1:nonce:HA2), so neither the count 7 nor a client nonce
    // appears in the header. The algorithm is echoed in the server's spelling.
    c.qop.reset();
    c.opaque.reset();
    c.algorithm = "md5";
    const std::string ha1 = toMd5("Mufasa:testrealm@host.com:Circle Of Life");
    // The path keeps its percent-escape and its query, since both sides must hash the same request
    // target.
    const std::string ha2 = toMd5("PUT:/a%20b/c?x=1");
    EXPECT_EQ(c.authorize("PUT", 7, "Circle Of Life", "http://h/a%20b/c?x=1", "Mufasa"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/a%20b/c?x=1\", response=\"" +
                  toMd5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2) + "\", algorithm=md5");
}

TEST(DAVTransport, ResolvesBelowTheBaseAddress) {
    TestApp();
    // Surrounding blanks, the user info, the query and the fragment are all dropped from the base,
    // while the port and the path stay.
    DAVTransport t("", "", "  https://me:pw@example.org:8443/dav/?q=1#f  ");
    EXPECT_EQ(t.resolve("/", true), "https://example.org:8443/dav/");
    // Asking for a collection adds the closing slash.
    EXPECT_EQ(t.resolve("/zelk-varnel", true), "https://example.org:8443/dav/zelk-varnel/");
    EXPECT_EQ(t.resolve("/zelk-varnel/my backup.zip", false),
              "https://example.org:8443/dav/zelk-varnel/my%20backup.zip");
    DAVTransport bare("", "", "http://example.org");
    // Empty segments vanish, so "//a//b/" becomes "/a/b", and the closing slash goes because no
    // collection was asked for.
    EXPECT_EQ(bare.resolve("//a//b/", false), "http://example.org/a/b");
    EXPECT_THROW(DAVTransport("", "", "http://exa mple.org/"), enums::FormatError);
}

TEST(DAVException, NamesTheMethodPathAndStatus) {
    // The status message is trimmed before it joins the text, and an empty one leaves no blank
    // after the code.
    EXPECT_STREQ(DAVException("PUT", "/zelk-varnel/b.zip", 403, " Forbidden ").what(),
                 "WebDAV PUT /zelk-varnel/b.zip failed: 403 Forbidden");
    EXPECT_STREQ(DAVException("GET", "/x", 500, "").what(), "WebDAV GET /x failed: 500");
    EXPECT_STREQ(DAVException("GET", "/x", std::nullopt, std::nullopt).what(),
                 "WebDAV GET /x failed: no response");
}

// ---- Against a real server ----

// A small HTTP/1.1 server on 127.0.0.1 (another origin than apache2) whose answers the test gives:
// it records each request and answers what `answer` makes of it.
class MiniServer {
  public:
    // `head` holds the request line and the header lines, each still ending in CRLF, which
    // header() relies on.
    struct Request {
        std::string head, body;
        // Searches a lower-case copy, whose offsets also fit `head`, so `name` must be given in
        // lower case. The CRLF in front ties the match to the start of a line: for "authorization"
        // the value starts at + 3 + 13, past CRLF, name and colon. A missing header gives an empty
        // string, just as an empty one does.
        std::string header(const std::string& name) const {
            QByteArray lower = QByteArray::fromStdString(head).toLower();
            qsizetype at = lower.indexOf("\r\n" + QByteArray::fromStdString(name) + ":");
            if (at < 0) return {};
            qsizetype start = at + 3 + static_cast<qsizetype>(name.size());
            qsizetype end = lower.indexOf("\r\n", start);
            return trim(head.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        }
    };
    // A Content-Length of 0 lets the client finish the response without waiting for the connection
    // to close.
    std::function<std::string(const Request&)> answer = [](const Request&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    };
    // In order of arrival over all connections, including requests that were answered with 401 or
    // a redirect.
    std::vector<Request> requests;

    MiniServer() {
        // Port 0 lets the system choose a free one, which Url() and Port() then report.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                // Each connection has its own buffer, owned by the handler below and released with
                // it.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    *buffer += s->readAll();
                    // One signal may bring part of a request or several at once, so the loop takes
                    // out complete requests until none is left.
                    for (;;) {
                        qsizetype end = buffer->indexOf("\r\n\r\n");
                        if (end < 0) return;
                        // Two bytes past `end` keep the last header line's CRLF, without which
                        // header() would find no end for that line's value.
                        Request r{buffer->left(end + 2).toStdString(), {}};
                        // Without the header, strtoul reads an empty string and gives 0, meaning
                        // no body.
                        std::size_t length = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
                        // The body is not all here yet: the buffer stays untouched and the head is
                        // parsed again at the next signal.
                        if (static_cast<std::size_t>(buffer->size()) < end + 4 + length) return;
                        r.body = buffer->mid(end + 4, static_cast<qsizetype>(length)).toStdString();
                        buffer->remove(0, end + 4 + static_cast<qsizetype>(length));
                        // Recorded before `answer` runs, so the script can already count the
                        // current request.
                        requests.push_back(r);
                        s->write(QByteArray::fromStdString(answer(r)));
                    }
                });
                // Deletion waits for the event loop because this signal comes from the socket
                // itself.
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }
    uint16_t Port() const { return server_.serverPort(); }

  private:
    QTcpServer server_;
};

// The older Digest form without qop (RFC 2069) that apache2 no longer offers, over a store of files.
void ServeDigestWithoutQop(MiniServer& server, std::map<std::string, std::string>& files) {
    // The map is captured by reference and must outlive the last request served.
    server.answer = [&files](const MiniServer::Request& r) {
        // For "PUT /old/x HTTP/1.1" the method ends at the first blank, position 3, and the target
        // runs from position 4 to the next blank.
        const std::string method = r.head.substr(0, r.head.find(' '));
        const std::string target =
            r.head.substr(method.size() + 1, r.head.find(' ', method.size() + 1) - method.size() - 1);
        const std::string nonce = "n0nce";
        const std::string ha1 = toMd5(std::string(kUser) + ":" + kRealm + ":" + kPassword);
        const std::string want = toMd5(ha1 + ":" + nonce + ":" + toMd5(method + ":" + target));
        const std::string auth = r.header("authorization");
        // An answer carrying a qop is refused even if its hash is right, and the uri must equal
        // the target of the request line.
        const bool ok = auth.starts_with("Digest ") &&
                        auth.find("response=\"" + want + "\"") != std::string::npos &&
                        auth.find("uri=\"" + target + "\"") != std::string::npos &&
                        auth.find("qop=") == std::string::npos;
        // Basic is listed before Digest, so the client has to look past the first challenge to get
        // in.
        if (!ok)
            return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nWWW-Authenticate: "
                   "Digest realm=\"" +
                   std::string(kRealm) + "\", nonce=\"" + nonce + "\"\r\nContent-Length: 0\r\n\r\n";
        if (method == "PUT") files[target] = r.body;
        std::string body = method == "GET" ? files[target] : "";
        std::string status = method == "MKCOL" ? "201 Created" : "200 OK";
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
}

class DAVServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        TestApp();
        // This server must listen first, because its port is written into apache2's configuration
        // as the target of /jump/.
        elsewhere_ = new MiniServer();
        std::string why;
        apache_ = Apache::Start(elsewhere_->Port(), &why).release();
        if (!apache_) why_ = new std::string(why);
    }
    static void TearDownTestSuite() {
        delete apache_;
        delete elsewhere_;
        delete why_;
        apache_ = nullptr;
    }
    // A machine without a usable apache2 skips these tests, giving the reason, and does not fail
    // them.
    void SetUp() override {
        if (!apache_) GTEST_SKIP() << *why_;
    }
    static inline Apache* apache_ = nullptr;
    static inline MiniServer* elsewhere_ = nullptr;
    static inline std::string* why_ = nullptr;
    TestDir home_;
};

// Replaces only the application support root, so that backup paths resolve inside the test's own
// folder. The lambda holds a copy of `dir`.
PlatformFolders HomeIn(const fs::path& dir) {
    PlatformFolders f = platformFolders();
    f.applicationSupportRoot = [dir] { return dir; };
    return f;
}

TEST_F(DAVServer, BacksUpAndRestoresWithEachAuthentication) {
    AppPath paths(HomeIn(home_.path()));
    MiniServer noQop;
    std::map<std::string, std::string> noQopFiles;
    ServeDigestWithoutQop(noQop, noQopFiles);
    for (const std::string& base : {apache_->Url("/digest/"), apache_->Url("/basic/"), noQop.Url("/old/")}) {
        SCOPED_TRACE(base);
        const bool apache = !base.ends_with("/old/");
        // Reads what the server holds. For apache2 the search starts before the closing slash, so
        // a base ending in "/digest/" yields "digest/", the folder below Files().
        auto stored = [&] {
            return apache ? ReadAll(apache_->Files() / base.substr(base.rfind('/', base.size() - 2) + 1) /
                                    "zelk-varnel" / "backup.zip")
                          : noQopFiles["/old/zelk-varnel/backup.zip"];
        };
        DAVClient client(base, kUser, kPassword, "backup.zip", &paths);
        EXPECT_TRUE(Await(client.ping()));

        const fs::path archive = home_.path() / "archive.zip";
        // The second archive is shorter, so bytes left over from the first would show in the
        // comparison.
        const std::string first(100000, 'a'), second = "second, shorter";
        safeWriteAsBytes(archive, first);
        EXPECT_TRUE(Await(client.backup(archive)));
        EXPECT_EQ(stored(), first);
        safeWriteAsBytes(archive, second);
        EXPECT_TRUE(Await(client.backup(archive)));  // the folder exists now: MKCOL answers 405
        EXPECT_EQ(stored(), second);

        EXPECT_TRUE(Await(client.restore()));
        EXPECT_EQ(ReadAll(paths.backupFilePath()), second);
        // Removed so that the next round's restore cannot pass on this round's file.
        fs::remove(paths.backupFilePath());
    }
}

TEST_F(DAVServer, WrongCredentialsFailWithTheStatus) {
    LogCapture log;
    for (const char* area : {"/digest/", "/basic/"}) {
        DAVClient client(apache_->Url(area), kUser, "wrong", "backup.zip");
        // The same refusal surfaces in two ways: ping() turns it into false and a log line, while
        // restore() throws.
        EXPECT_FALSE(Await(client.ping())) << area;
        try {
            Await(client.restore());
            ADD_FAILURE() << "no error";
        } catch (const DAVException& e) {
            EXPECT_EQ(e.statusCode(), 401);
            EXPECT_TRUE(std::string(e.what()).starts_with("WebDAV GET /zelk-varnel/backup.zip failed: 401"))
                << e.what();
        }
    }
    // One line for each of the two pings; the failed restores log nothing.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.lines[0].text.starts_with("[APP] dav ping error WebDAV OPTIONS / failed: 401"))
        << log.lines[0].text;
    EXPECT_EQ(log.lines[0].level, enums::LogLevel::warning);

    // Nothing listening: the client's own error passes through.
    DAVTransport nowhere(kUser, kPassword, "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/");
    EXPECT_THROW(Await(nowhere.options()), HttpClientError);
}

TEST_F(DAVServer, RedirectsTakeCredentialsOnlyToTheNamedOrigin) {
    // Same origin: the credentials go along, and the request succeeds there.
    DAVTransport hop(kUser, kPassword, apache_->Url("/hop/"));
    EXPECT_NO_THROW(Await(hop.options()));

    // Another origin: followed, but without them.
    elsewhere_->requests.clear();
    // Only the port differs here, and that is enough to make it another origin.
    DAVTransport jump(kUser, kPassword, apache_->Url("/jump/"));
    EXPECT_NO_THROW(Await(jump.options()));
    ASSERT_EQ(elsewhere_->requests.size(), 1u);
    const std::string head = elsewhere_->requests[0].head;
    // The 307 redirect keeps the method, so OPTIONS arrives unchanged.
    EXPECT_TRUE(head.starts_with("OPTIONS /landing/ HTTP/1.1\r\n")) << head;
    QByteArray lower = QByteArray::fromStdString(head).toLower();
    EXPECT_FALSE(lower.contains("authorization")) << head;
}

// An operation left waiting keeps its transport past the application object: the end of the
// application's loop fails the operation, closes its connection and ends the manager, and a later
// request fails without asking.
TEST(DAVTransport, TheApplicationsEndEndsItsRequests) {
    TestApp();
    SilentServer silent;
    DAVTransport t("", "", silent.url("/"));
    QFuture<std::string> waiting = t.get("/backup.zip");
    // Waits for the connection, so that the loop ends with a request really under way.
    ASSERT_TRUE(SpinUntil([&] { return silent.clients() == 1; }));

    RunLoopToQuit();
    EXPECT_TRUE(waiting.isFinished());
    EXPECT_THROW(Await(waiting), HttpClientError);
    ASSERT_TRUE(SpinUntil([&] { return silent.closed() == 1; }));
    EXPECT_THROW(Await(t.options()), HttpClientError);
    // Still one connection: the later request failed without reaching the server.
    EXPECT_EQ(silent.clients(), 1);
}

TEST(DAVTransport, ChallengeCountsRetriesAndRedirectLimits) {
    TestApp();
    MiniServer server;
    std::string challenge = "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"";
    // `challenge` is captured by reference, so the assignments further down change what the server
    // demands.
    server.answer = [&challenge](const MiniServer::Request& r) -> std::string {
        if (r.head.starts_with("GET /loop"))
            return "HTTP/1.1 302 Found\r\nLocation: /loop/again\r\nContent-Length: 0\r\n\r\n";
        if (r.header("authorization").starts_with("Digest ")) return "HTTP/1.1 204 No Content\r\n\r\n";
        return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + challenge +
               "\r\nContent-Length: 0\r\n\r\n";
    };
    DAVTransport t(kUser, kPassword, server.Url("/"));
    Await(t.options());
    Await(t.options());
    // The first operation takes two requests, Basic and then Digest after the 401. The second
    // reuses the remembered challenge and needs one, with its count raised to 2.
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_TRUE(server.requests[0].header("authorization").starts_with("Basic "));
    const std::string first = server.requests[1].header("authorization"),
                      second = server.requests[2].header("authorization");
    EXPECT_NE(first.find(", qop=auth, nc=00000001, cnonce=\""), std::string::npos) << first;
    EXPECT_NE(second.find("nc=00000002"), std::string::npos) << second;
    // Adding 8 skips `cnonce="`, so the closing quote at index 16 means sixteen characters.
    const auto cnonce = first.substr(first.find("cnonce=\"") + 8);
    EXPECT_EQ(cnonce.find('"'), 16u) << first;

    // A second 401 ends the operation; a Basic-only challenge gets no retry.
    challenge = "Basic realm=\"r\"";
    server.requests.clear();
    DAVTransport basic(kUser, kPassword, server.Url("/"));
    EXPECT_THROW(Await(basic.options()), DAVException);
    // Basic credentials already went out with the first request, so repeating them could gain
    // nothing.
    EXPECT_EQ(server.requests.size(), 1u);

    // Without a user and a password no credentials go out at all.
    challenge = "Digest realm=\"r\", nonce=\"n\"";
    server.requests.clear();
    DAVTransport anonymous("", "", server.Url("/"));
    EXPECT_THROW(Await(anonymous.options()), DAVException);
    for (const auto& r : server.requests) EXPECT_EQ(r.header("authorization"), "") << r.head;

    // Five redirects are followed, the sixth fails with its status.
    server.requests.clear();
    DAVTransport looping("", "", server.Url("/"));
    try {
        Await(looping.get("/loop"));
        ADD_FAILURE() << "no error";
    } catch (const DAVException& e) {
        EXPECT_EQ(e.statusCode(), 302);
        EXPECT_STREQ(e.what(), "WebDAV GET /loop failed: 302 Found");
    }
    // One original request and five followed redirects; the error names the path first asked for,
    // not /loop/again.
    EXPECT_EQ(server.requests.size(), 6u);
}

}  // namespace
}  // namespace app::common
