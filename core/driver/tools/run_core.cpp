// zelk-varnel-run CORE PROFILE [HOME]: plays the app for a user at a terminal. It takes the home
// directory for itself (one instance per home), copies the profile into it as config.yaml, starts
// the core on a fresh private pipe, initialises it, applies the profile, starts the listeners, says
// which ports the core really listens on and prints the core's log lines, and stays until Ctrl-C,
// when it closes the pipe and the core cleans up and exits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/procfs/procfs.h"
#include "tests/support/core_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tests::support::CoreClient;

constexpr const char* kUsage =
    "usage: zelk-varnel-run CORE PROFILE [HOME]\n"
    "  Starts the core program CORE the way the app does and applies the configuration document\n"
    "  PROFILE (copied into HOME as config.yaml). HOME keeps providers, geodata, the cache file and\n"
    "  core.log (the core's error lines); one instance at a time may use it. Ctrl-C stops the core.\n";

// What the core's apply logs when the profile fails; the runner says it once itself.
constexpr const char* kFallbackLine =
    "config apply failed, falling back to the built-in default - no proxies will be available: ";

// How long a core that ended cleanly has to connect again before the runner ends too.
constexpr std::chrono::seconds kRestartWait{10};

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

void say(const std::string& line) { std::cout << "zelk-varnel-run: " << line << std::endl; }

// Holds the home directory for this process: an exclusive lock over the whole lock file, dropped by
// the system however the process ends. The file stays.
bool lockHome(const fs::path& home, std::string& error) {
    fs::path path = home / "zelk-varnel.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;  // the descriptor stays open: it holds the lock
    int err = errno;
    ::close(fd);
    error = err == EAGAIN || err == EACCES ? "another instance owns the data directory " + home.string()
                                           : "lock " + path.string() + ": " + std::strerror(err);
    return false;
}

std::string hostText(const platform::procfs::ListeningSocket& s) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(s.ip.data(), kMapped, sizeof(kMapped)) == 0 && !s.v6) {
        ::inet_ntop(AF_INET, s.ip.data() + 12, text, sizeof(text));
        return text;
    }
    ::inet_ntop(AF_INET6, s.ip.data(), text, sizeof(text));
    return "[" + std::string(text) + "]";
}

// The profile's mixed port, when the profile loaded (0 when it has none).
int profileMixedPort(CoreClient& c, const fs::path& home) {
    auto answer = c.Call("getConfig", (home / "config.yaml").string());
    if (!answer || !answer->contains("result") || !(*answer)["result"].is_object()) return 0;
    const json& port = (*answer)["result"]["mixed-port"];
    return port.is_number_integer() ? port.get<int>() : 0;
}

// Says which TCP ports the core listens on now, asking the system about the core's own sockets.
void sayPorts(CoreClient& c, int mixedPort) {
    auto sockets = platform::procfs::ListeningTcpSockets(c.Pid());
    if (!sockets) {
        say("cannot tell which ports the core listens on: " + platform::common::Describe(sockets.Error()));
        return;
    }
    bool any = false, mixedOpen = false, mixedTaken = false;
    for (const auto& s : *sockets) {
        if (!s.owned) {
            mixedTaken = mixedTaken || (mixedPort > 0 && s.port == mixedPort);
            continue;
        }
        any = true;
        const std::string host = hostText(s), port = std::to_string(s.port);
        const std::string where = host + ":" + port;
        if (s.port == mixedPort) {
            mixedOpen = true;
            // A wildcard address is reached through loopback from here.
            const bool wildcard = host == "0.0.0.0" || host == "[::]";
            const std::string url = "http://" + (wildcard ? std::string("127.0.0.1") : host) + ":" + port;
            say("listening on " + where + " (the mixed port; try: curl -x " + url + " https://example.com)");
        } else {
            say("listening on " + where);
        }
    }
    if (mixedPort > 0 && !mixedOpen) {
        say("the profile's mixed port " + std::to_string(mixedPort) +
            (mixedTaken ? " is taken by another program: the core could not open it"
                        : " is not open (the core's messages say why)"));
    }
    if (!any) say("the core listens on no port: no program can use it as a proxy");
}

// Brings a freshly connected core up: home, log forwarding, the profile, the listeners. Returns the
// text of the profile's load error ("" when it loaded).
std::string bringUp(CoreClient& c, const fs::path& home) {
    c.Result("initVarnel", {{"home-dir", home.string()}, {"version", 10}});
    c.Result("startLog", nullptr);
    auto err = c.Result("setupConfig", json::object());
    std::string loadError = err.is_string() ? err.get<std::string>() : err.dump();
    c.Result("startListener", nullptr);
    say("the core runs (pid " + std::to_string(c.Pid()) + ", home " + home.string() + ")");
    int mixedPort = 0;
    if (loadError.empty()) {
        mixedPort = profileMixedPort(c, home);
    } else {
        say("the profile did not load: " + loadError);
        say("the core runs its built-in default instead (no proxies)");
    }
    sayPorts(c, mixedPort);
    say("Ctrl-C stops it");
    return loadError;
}

void printEvents(const std::vector<json>& events, const std::string& loadError) {
    for (const auto& e : events) {
        if (e["type"] != "log" || !e["data"].is_object()) continue;
        std::string payload = e["data"].value("Payload", "");
        if (!loadError.empty() && payload == kFallbackLine + loadError) continue;
        std::cout << "[" << e["data"].value("LogLevel", "") << "] " << payload << "\n";
    }
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help") {
            std::cout << kUsage;
            return 0;
        }
    }
    if (argc < 3 || argc > 4) {
        std::cerr << kUsage;
        return 2;
    }
    fs::path profile = fs::absolute(argv[2]);
    fs::path home =
        fs::absolute(argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "zelk-varnel-run");
    std::error_code ec;
    if (!fs::is_regular_file(profile, ec)) {
        std::cerr << "zelk-varnel-run: no profile at " << profile.string() << "\n";
        return 1;
    }
    fs::create_directories(home, ec);
    std::string lockError;
    if (!lockHome(home, lockError)) {
        std::cerr << "zelk-varnel-run: " << lockError << ", exiting\n";
        return 1;
    }
    fs::copy_file(profile, home / "config.yaml", fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::cerr << "zelk-varnel-run: copy " << profile << " into " << home << ": " << ec.message() << "\n";
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    // The core that the control API's restart starts is the old core's child; as a subreaper the
    // runner becomes its parent when the old core ends, and can wait for it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    CoreClient::Options o;
    o.binary = argv[1];
    o.stderrFile = (home / "core.log").string();
    o.keepHistory = false;
    o.acceptRestarts = true;
    auto core = CoreClient::Start(o);
    if (!core) {
        std::cerr << "zelk-varnel-run: " << core.Err().Message() << "\n";
        return 1;
    }
    auto& c = **core;
    for (;;) {
        std::string loadError;
        try {
            loadError = bringUp(c, home);
        } catch (const std::exception& e) {
            std::cerr << "zelk-varnel-run: " << e.what() << "\n";
            return 1;
        }
        while (!stopRequested && !c.Disconnected()) {
            // Each event is printed once and then dropped: the runner holds only what is still to
            // print.
            printEvents(c.TakeEvents(std::chrono::milliseconds(100)), loadError);
        }
        printEvents(c.TakeEvents(std::chrono::milliseconds(0)), loadError);
        if (stopRequested) break;
        // The core closed its end. A core that ended cleanly may have started itself anew (the
        // control API's restart): the new one connects to the same pipe and is brought up again.
        auto status = c.WaitExit(std::chrono::seconds(10));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) break;
        say("the core (pid " + std::to_string(c.Pid()) + ") ended; waiting " +
            std::to_string(kRestartWait.count()) + " s for it to connect again");
        if (!c.AcceptRestarted(kRestartWait)) {
            say("no core connected again");
            return 0;
        }
        say("the core connected again (pid " + std::to_string(c.Pid()) + ")");
    }
    c.ClosePipe();
    auto status = c.WaitExit(std::chrono::seconds(10));
    if (!status) {
        std::cerr << "zelk-varnel-run: the core did not end within 10 s\n";
        return 1;
    }
    say("the core ended with status " + std::to_string(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1));
    return 0;
}
