#include "tests/support/chrony.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/datagrams.h"

namespace tests::support {

namespace {

// Whether an NTP server answers a client request on 127.0.0.1:port within the wait.
bool Answers(uint16_t port, std::chrono::milliseconds wait) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = LoopbackSockaddr(port);
    bool ok = false;
    StrayDatagrams strays;
    auto until = std::chrono::steady_clock::now() + wait;
    while (!ok && std::chrono::steady_clock::now() < until) {
        uint8_t req[48] = {0xe3};
        req[47] = 1;
        sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        char resp[128];
        // Mode 4, a server's answer: anything else on the port (an echo) is not chronyd.
        ok = ReceiveFromPeer(fd, reinterpret_cast<sockaddr*>(&a), resp, std::chrono::milliseconds(200),
                             strays) >= 48 &&
             (resp[0] & 7) == 4;
    }
    close(fd);
    return ok;
}

}  // namespace

core::Result<std::unique_ptr<Chrony>> Chrony::Start(const std::string& clockShift) {
    std::string chronyd = FindProgram("chronyd");
    if (chronyd.empty()) return core::errors::New("chronyd is not installed");
    // The shifted clock comes from the faketime library, preloaded through env so that the process
    // started is chronyd itself (the faketime wrapper would leave it behind when stopped).
    std::string preload;
    if (!clockShift.empty()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib", ec)) {
            auto lib = e.path() / "faketime" / "libfaketime.so.1";
            if (std::filesystem::exists(lib, ec)) preload = lib.string();
        }
        if (preload.empty()) return core::errors::New("faketime is not installed");
    }
    const passwd* user = getpwuid(geteuid());
    std::string log;
    // A port found free may be taken before chronyd binds it: then it does not answer, and the next
    // try takes another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<Chrony> c(new Chrony());
        c->dir_ = std::make_unique<TempDir>();
        c->port_ = FreeUDPPort();
        const auto& d = c->dir_->Path();
        {
            std::ofstream conf(d / "chrony.conf");
            conf << "port " << c->port_ << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 1\n"
                 << "cmdport 0\nbindcmdaddress /\npidfile " << (d / "chronyd.pid").string() << "\n";
        }
        // -x leaves the clock alone; -t ends the server by itself should the test not.
        std::vector<std::string> argv = {chronyd, "-x",  "-d", "-U",
                                         "-t",    "600", "-f", (d / "chrony.conf").string()};
        if (user) argv.insert(argv.end(), {"-u", user->pw_name});
        if (!preload.empty()) {
            argv.insert(argv.begin(),
                        {FindProgram("env"), "LD_PRELOAD=" + preload, "FAKETIME=" + clockShift});
        }
        auto p = Process::Start(argv, (d / "chronyd.log").string());
        if (!p) return p.Err();
        c->process_ = std::move(*p);
        if (Answers(c->port_, std::chrono::seconds(10))) return c;
        log = ReadFile(d / "chronyd.log");
    }
    return core::errors::New("chronyd does not answer: " + log);
}

}  // namespace tests::support
