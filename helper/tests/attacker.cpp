// A local user who attacks the helper's /start, run by the tests as another user than root:
//
//   attacker start <port>                 opens a pipe of its own, starts a core on it and tells
//                                         whether the core came to that pipe
//   attacker race <port> <tries> <target> opens a pipe of its own and, on every other try while
//                                         /start runs, keeps swapping its socket for a symbolic link
//                                         to <target>; after every answer it leaves the link there
//
// Each try prints "try <n> <during|after> status <http status> core <own|none>"; the race ends with
// "started <n> refused <n> own <n>".

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/pipe/pipe.h"

namespace {

std::string RandomHex() {
    unsigned char bytes[16];
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, bytes, sizeof(bytes)) != sizeof(bytes)) std::abort();
    ::close(fd);
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        out += two;
    }
    return out;
}

// POST /start with the pipe address; gives the status and the body, 0 when nothing came.
std::pair<int, std::string> StartOnce(uint16_t port, const std::string& address) {
    std::string escaped;
    for (char c : address) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    const std::string body = R"({"address":")" + escaped + R"(","sessionId":")" + RandomHex() + "\"}";
    const std::string request =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t end = got.find("\r\n\r\n");
    if (got.size() < 12 || end == std::string::npos) return {0, ""};
    return {std::atoi(got.c_str() + 9), got.substr(end + 4)};
}

// A start whose previous core had not ended within the helper's wait is asked again: the helper
// keeps that core for the next start to end, and a loaded machine can stall an exit that long.
std::pair<int, std::string> Start(uint16_t port, const std::string& address) {
    auto answer = StartOnce(port, address);
    for (int i = 0; i < 40 && answer.first == 500 &&
                    answer.second.find("Core did not exit after termination") != std::string::npos;
         ++i)
        answer = StartOnce(port, address);
    return answer;
}

int PidOf(const std::string& body) {
    size_t at = body.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atoi(body.c_str() + at + 6);
}

// Whether the core reported in the answer connected to our own listening socket. The helper's
// core is connected before /start answers; a core that connects by path afterwards gets a moment.
bool CoreCameToUs(platform::pipe::Server& server, int pid) {
    pollfd p{server.NativeHandle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    auto conn = server.Accept();
    return conn && conn->PeerPid().Ok() && *conn->PeerPid() == pid;
}

// Replaces path with a new name made by make (a link or a symbolic link) in one rename.
template <class F>
void Swap(const std::string& path, F make) {
    const std::string tmp = path + ".swap";
    ::unlink(tmp.c_str());
    if (make(tmp.c_str()) == 0) ::rename(tmp.c_str(), path.c_str());
}

int StartOwn(uint16_t port) {
    const std::string address = "\\\\.\\pipe\\ZelkVarnelCore_" + RandomHex();
    auto server = platform::pipe::Server::Listen(address);
    if (!server) return 2;
    auto [status, body] = Start(port, address);
    const bool own = status == 200 && CoreCameToUs(*server, PidOf(body));
    std::printf("status %d core %s\n", status, own ? "own" : "none");
    return 0;
}

int Race(uint16_t port, int tries, const std::string& target) {
    int started = 0, refused = 0, own = 0;
    for (int i = 0; i < tries; ++i) {
        const bool during = i % 2 == 0;
        const std::string address = "\\\\.\\pipe\\ZelkVarnelCore_" + RandomHex();
        auto server = platform::pipe::Server::Listen(address);
        if (!server) return 2;
        const std::string path = server->Path();
        const std::string keep = path + ".socket";  // a second name of our socket, to swap it back in
        if (::link(path.c_str(), keep.c_str()) != 0) return 2;
        auto toLink = [&] { Swap(path, [&](const char* tmp) { return ::symlink(target.c_str(), tmp); }); };
        auto toSocket = [&] { Swap(path, [&](const char* tmp) { return ::link(keep.c_str(), tmp); }); };

        std::atomic<bool> answered{false};
        std::thread flipper;
        if (during) {
            flipper = std::thread([&] {
                while (!answered) {
                    toLink();
                    std::this_thread::yield();
                    toSocket();
                    std::this_thread::yield();
                }
            });
        }
        auto [status, body] = Start(port, address);
        // Right after the answer the name points at the target.
        answered = true;
        if (flipper.joinable()) flipper.join();
        toLink();
        const bool came = status == 200 && CoreCameToUs(*server, PidOf(body));
        status == 200 ? ++started : ++refused;
        if (came) ++own;
        std::printf("try %d %s status %d core %s\n", i, during ? "during" : "after", status,
                    came ? "own" : "none");
        std::fflush(stdout);
        ::unlink(keep.c_str());
        ::unlink(path.c_str());
    }
    std::printf("started %d refused %d own %d\n", started, refused, own);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "start" && argc == 3) return StartOwn(static_cast<uint16_t>(std::atoi(argv[2])));
    if (mode == "race" && argc == 5) {
        return Race(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
    }
    std::fputs("usage: attacker start <port> | attacker race <port> <tries> <target>\n", stderr);
    return 2;
}
