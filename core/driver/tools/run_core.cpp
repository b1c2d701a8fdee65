// zelk-varnel-run CORE PROFILE [HOME]: plays the app for a user at a terminal. It copies the
// profile into the home directory as config.yaml, starts the core on a fresh private pipe,
// initialises it, applies the profile, starts the listeners, prints the core's log lines and the
// mixed port, and stays until Ctrl-C, when it closes the pipe and the core cleans up and exits.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "tests/support/core_client.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using json = nlohmann::json;
    if (argc < 3) {
        std::cerr << "usage: zelk-varnel-run CORE PROFILE [HOME]\n";
        return 2;
    }
    fs::path profile = fs::absolute(argv[2]);
    fs::path home = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "zelk-varnel-run";
    std::error_code ec;
    fs::create_directories(home, ec);
    fs::copy_file(profile, home / "config.yaml", fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::cerr << "zelk-varnel-run: copy " << profile << " into " << home << ": " << ec.message() << "\n";
        return 1;
    }

    tests::support::CoreClient::Options o;
    o.binary = argv[1];
    o.stderrFile = (home / "core.log").string();
    o.keepHistory = false;
    auto core = tests::support::CoreClient::Start(o);
    if (!core) {
        std::cerr << "zelk-varnel-run: " << core.Err().Message() << "\n";
        return 1;
    }
    auto& c = **core;
    try {
        c.Result("initVarnel", {{"home-dir", home.string()}, {"version", 10}});
        c.Result("startLog", nullptr);
        auto err = c.Result("setupConfig", json::object());
        if (err.is_string() && !err.get<std::string>().empty()) {
            std::cerr << "zelk-varnel-run: the profile did not load, the core runs its built-in default: "
                      << err.get<std::string>() << "\n";
        }
        c.Result("startListener", nullptr);
        auto doc = c.Result("getConfig", (home / "config.yaml").string());
        int port = doc.value("mixed-port", 0);
        std::cout << "zelk-varnel-run: the core runs (pid " << c.Pid() << ", home " << home.string() << ")\n";
        if (port > 0) {
            std::cout << "zelk-varnel-run: mixed port 127.0.0.1:" << port
                      << "  (try: curl -x http://127.0.0.1:" << port << " https://example.com)\n";
        }
        std::cout << "zelk-varnel-run: Ctrl-C stops it" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "zelk-varnel-run: " << e.what() << "\n";
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    while (!stopRequested && !c.Disconnected()) {
        // Each event is printed once and then dropped: the runner holds only what is still to print.
        for (const auto& e : c.TakeEvents(std::chrono::milliseconds(100))) {
            if (e["type"] == "log") {
                std::cout << "[" << e["data"]["LogLevel"].get<std::string>() << "] "
                          << e["data"]["Payload"].get<std::string>() << "\n";
            }
        }
        std::cout.flush();
    }
    c.ClosePipe();
    auto status = c.WaitExit(std::chrono::seconds(10));
    if (!status) {
        std::cerr << "zelk-varnel-run: the core did not end within 10 s\n";
        return 1;
    }
    std::cout << "zelk-varnel-run: the core ended with status "
              << (WIFEXITED(*status) ? WEXITSTATUS(*status) : -1) << "\n";
    return 0;
}
