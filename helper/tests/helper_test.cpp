// Drives the real helper program: a copy of it beside a stand-in core in a temporary directory, run
// in the foreground or installed through the service stand-in, asked over HTTP with curl.

#include "helper/tests/helper_fixture.h"
#include "platform/service/service.h"

namespace helper_test {
namespace {
TEST_F(HelperTest, PingAnswersWithTheProtocolHeader) {
    StartHelper();
    auto ok = Http("GET", "/ping?coreSha256=" + digest_);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers["x-zelkvarnel-helper-protocol"], "6");
    EXPECT_EQ(ok.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(ok.body, helper_);
    EXPECT_EQ(Http("GET", "/ping/more?coreSha256=" + digest_).status, 200);

    std::string upper = digest_;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Another first digit: the stand-in core's digest itself starts with "0" one time in sixteen.
    const std::string otherFirst = std::string(digest_[0] == '0' ? "1" : "0") + digest_.substr(1);
    for (const std::string& wrong : {otherFirst, upper, std::string()}) {
        auto mismatch = Http("GET", "/ping?coreSha256=" + wrong);
        EXPECT_EQ(mismatch.status, 409);
        EXPECT_EQ(mismatch.headers["x-zelkvarnel-helper-protocol"], "6");
        EXPECT_EQ(mismatch.body, R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})");
    }
    for (const std::string& query : std::vector<std::string>{"/ping", "/ping?coreSha256=" + digest_ + "&x=1",
                                                             "/ping?coreSha256=a&coreSha256=b"}) {
        auto bad = Http("GET", query);
        EXPECT_EQ(bad.status, 400) << query;
        EXPECT_EQ(bad.headers["x-zelkvarnel-helper-protocol"], "6");
        EXPECT_EQ(bad.body, R"({"code":"invalidRequest","message":"invalid ping query"})");
    }
    for (const char* path : {"/PING", "/", "/nothing"}) {
        auto missing = Http("GET", path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, R"({"code":"notFound","message":"Helper endpoint not found"})");
        EXPECT_EQ(missing.headers.count("x-zelkvarnel-helper-protocol"), 0u);
    }
    EXPECT_EQ(Http("POST", "/ping?coreSha256=" + digest_).status, 405);
    EXPECT_EQ(Http("HEAD", "/ping?coreSha256=" + digest_).status, 405);
    auto get = Http("GET", "/start");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body,
              R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})");
    EXPECT_TRUE(LogsContain("Helper ping rejected a Core SHA256 mismatch"));

    // A missing core executable: plain text with the system's words, and a line in the log.
    fs::remove(core_);
    auto gone = Http("GET", "/ping?coreSha256=" + digest_);
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(gone.headers["x-zelkvarnel-helper-protocol"], "6");
    EXPECT_EQ(gone.body, "No such file or directory (os error 2)");
    EXPECT_TRUE(LogsContain("Helper ping failed: No such file or directory (os error 2)"));
}

TEST_F(HelperTest, StartsLogsAndStopsTheCore) {
    StartHelper({"ZV_STAND_IN_CHILD=1"});
    const std::string address = NewPipe();
    const std::string session = RandomHex();
    auto started = StartCore(address, session);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.headers["content-type"], "application/json");
    json reply = json::parse(started.body);
    EXPECT_EQ(reply["sessionId"], session);
    pid_t pid = reply["pid"].get<pid_t>();
    EXPECT_EQ(started.body, R"({"sessionId":")" + session + R"(","pid":)" + std::to_string(pid) + "}");
    ASSERT_TRUE(platform::process::Alive(pid));
    EXPECT_EQ(CommandLine(pid), (std::vector<std::string>{core_, address}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir_);

    // Its standard error reaches the log, the carriage return dropped.
    EXPECT_TRUE(LogsContain("stand-in core started with 1 argument(s): " + address + "\ncwd " + dir_));
    auto logs = Http("GET", "/logs");
    EXPECT_EQ(logs.headers["cache-control"], "no-store");
    EXPECT_EQ(logs.body.find('\r'), std::string::npos);
    pid_t grandchild = 0;
    ASSERT_TRUE(LogsContain("child "));
    logs = Http("GET", "/logs");
    grandchild = std::atoi(logs.body.c_str() + logs.body.rfind("child ") + 6);
    ASSERT_GT(grandchild, 0);

    auto other = StopCore(RandomHex());
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(json::parse(other.body)["reason"], "sessionMismatch");
    EXPECT_TRUE(platform::process::Alive(pid));

    auto stopped = StopCore(session);
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, R"({"sessionId":")" + session + R"(","stopped":true})");
    EXPECT_TRUE(GoneWithin(pid, 30s));
    EXPECT_TRUE(GoneWithin(grandchild, 30s));
    auto again = StopCore(session);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"sessionId":")" + session + R"(","stopped":false,"reason":"notRunning"})");
}

TEST_F(HelperTest, AStartReplacesTheRunningCore) {
    StartHelper();
    const std::string address = NewPipe();
    auto first = StartCore(address, RandomHex());
    ASSERT_EQ(first.status, 200);
    pid_t firstPid = json::parse(first.body)["pid"].get<pid_t>();
    const std::string session = RandomHex();
    auto second = StartCore(address, session);
    ASSERT_EQ(second.status, 200);
    pid_t secondPid = json::parse(second.body)["pid"].get<pid_t>();
    EXPECT_NE(firstPid, secondPid);
    EXPECT_TRUE(GoneWithin(firstPid, 30s));
    EXPECT_TRUE(platform::process::Alive(secondPid));

    // Two starts at once leave one core: the one of the start that took the slot last.
    HttpAnswer third, fourth;
    std::thread racing([&] { third = StartCore(address, RandomHex()); });
    fourth = StartCore(address, RandomHex());
    racing.join();
    ASSERT_EQ(third.status, 200);
    ASSERT_EQ(fourth.status, 200);
    EXPECT_TRUE(GoneWithin(secondPid, 30s));
    const std::vector<pid_t> running = ChildrenOf(helperProcess_->Pid());
    ASSERT_EQ(running.size(), 1u);
    const pid_t survivor = running.front();
    EXPECT_TRUE(survivor == json::parse(third.body)["pid"].get<pid_t>() ||
                survivor == json::parse(fourth.body)["pid"].get<pid_t>());

    // A start that then fails verification has still stopped the running core, and starts nothing.
    // The running core's file cannot be written, so a changed copy takes its place.
    {
        std::string image = ReadBinary(core_);
        image[100] = static_cast<char>(image[100] ^ 1);
        std::ofstream(core_ + ".new", std::ios::binary) << image;
        fs::permissions(core_ + ".new", fs::perms::owner_all);
        fs::rename(core_ + ".new", core_);
    }
    auto failed = StartCore(address, RandomHex());
    EXPECT_EQ(failed.status, 409);
    EXPECT_EQ(failed.body,
              R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})");
    EXPECT_TRUE(GoneWithin(survivor, 30s));
    EXPECT_EQ(ChildrenOf(helperProcess_->Pid()), std::vector<pid_t>());
    EXPECT_EQ(json::parse(StopCore(session).body)["reason"], "notRunning");
}

TEST_F(HelperTest, TheDeliveredHelperStartsTheDeliveredCore) {
    // The programs as built, side by side, and the digest the app reads from its manifest.
    fs::copy_file(ZV_DELIVERED_HELPER, helper_, fs::copy_options::overwrite_existing);
    fs::copy_file(ZV_DELIVERED_CORE, core_, fs::copy_options::overwrite_existing);
    const std::string digest = json::parse(ReadBinary(ZV_MANIFEST)).at("coreSha256").get<std::string>();
    EXPECT_EQ(digest, Sha256File(core_));
    StartHelper();
    auto ping = Http("GET", "/ping?coreSha256=" + digest);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.headers["x-zelkvarnel-helper-protocol"], "6");
    EXPECT_EQ(ping.body, helper_);

    const std::string address = NewPipe();
    const std::string session = RandomHex();
    auto started = StartCore(address, session);
    ASSERT_EQ(started.status, 200) << started.body;
    pid_t pid = json::parse(started.body)["pid"].get<pid_t>();
    EXPECT_EQ(CommandLine(pid), (std::vector<std::string>{core_, address}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), core_);
    // The core connects to the app's pipe, and the pipe names the process the helper reported.
    pollfd waiting{pipes_.back().NativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    auto conn = pipes_.back().Accept();
    ASSERT_TRUE(conn.Ok());
    EXPECT_EQ(*conn->PeerPid(), pid);

    auto stopped = StopCore(session);
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, R"({"sessionId":")" + session + R"(","stopped":true})");
    EXPECT_TRUE(GoneWithin(pid, 30s));
    EXPECT_EQ(json::parse(StopCore(session).body)["reason"], "notRunning");

    // One byte changed: refused, and nothing started.
    std::string image = ReadBinary(core_);
    image[image.size() / 2] = static_cast<char>(image[image.size() / 2] ^ 1);
    std::ofstream(core_, std::ios::binary | std::ios::trunc) << image;
    auto refused = StartCore(address, RandomHex());
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})");
    EXPECT_EQ(ChildrenOf(helperProcess_->Pid()), std::vector<pid_t>());
}

TEST_F(HelperTest, ServesLoopbackOnlyAndLimitsHeaderSize) {
    StartHelper();
    // Bound to 127.0.0.1 alone: other loopback addresses and IPv6 find nobody.
    for (const char* host : {"127.0.0.2", "[::1]"}) {
        auto r = RunProgram({"/usr/bin/curl", "-s", "-m", "20",
                             std::string("http://") + host + ":" + std::to_string(port_) + "/logs"});
        EXPECT_EQ(r.code, 7) << host;  // could not connect
    }
    // A header section beyond 8 KiB is not read: the connection closes without an answer. (Bodies
    // beyond 16 KiB: RefusesMalformedStartsAndStops.)
    auto header = [&](size_t size) {
        return RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", "-H",
                           "X-Filler: " + std::string(size, 'a'), Url("/logs")});
    };
    auto small = header(7000);
    EXPECT_EQ(small.code, 0);
    EXPECT_EQ(small.out, "200");
    auto large = header(9000);
    EXPECT_NE(large.code, 0);
    EXPECT_EQ(large.out, "000");  // no answer
}

TEST_F(HelperTest, RefusesMalformedStartsAndStops) {
    StartHelper();
    const std::string address = NewPipe();
    const std::string session = RandomHex();
    struct Case {
        std::string path;
        std::string body;
        std::optional<std::string> contentType;
        int status;
        std::string answer;
    };
    const std::string invalidBody = R"({"code":"invalidRequest","message":"invalid JSON request body"})";
    const std::string unhandled =
        R"({"code":"internalError","message":"unhandled Helper request rejection"})";
    const Case cases[] = {
        {"/start", json{{"address", address}, {"sessionId", session}}.dump(), "text/plain", 500, unhandled},
        {"/start", json{{"address", address}, {"sessionId", session}, {"x", "y"}}.dump(), "application/json",
         400, invalidBody},
        {"/start", R"({"address":")" + json(address).get<std::string>() + R"(","sessionId":5})",
         "application/json", 400, invalidBody},
        {"/start", json{{"address", address}}.dump(), "application/json", 400, invalidBody},
        {"/start", json{{"address", address}, {"sessionId", session}}.dump() + "{}", "application/json", 400,
         invalidBody},
        {"/start", json{{"address", address.substr(0, 55) + "A"}, {"sessionId", "bad"}}.dump(),
         "application/json", 400, R"({"code":"invalidRequest","message":"invalid Core address"})"},
        {"/start", json{{"address", address}, {"sessionId", session.substr(1)}}.dump(), "application/json",
         400, R"({"code":"invalidRequest","message":"invalid Core session ID"})"},
        {"/stop", json{{"sessionId", session.substr(1)}}.dump(), std::nullopt, 400,
         R"({"code":"invalidRequest","message":"invalid Core session ID"})"},
        {"/start", std::string(20000, ' '), "application/json", 500, unhandled},
    };
    for (const auto& c : cases) {
        auto answer = Http("POST", c.path, c.body, c.contentType);
        EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 200);
        EXPECT_EQ(answer.body, c.answer) << c.body.substr(0, 200);
    }
    // Without a content type, with a charset, and as an array in field order, a good body is taken
    // (each start ends the core of the one before).
    EXPECT_EQ(UntilReaped([&] {
                  return Http("POST", "/start", json{{"address", address}, {"sessionId", session}}.dump(),
                              std::nullopt);
              }).status,
              200);
    EXPECT_EQ(UntilReaped([&] {
                  return Http("POST", "/start", json{{"sessionId", session}, {"address", address}}.dump(),
                              "application/json; charset=utf-8");
              }).status,
              200);
    EXPECT_EQ(UntilReaped([&] { return Http("POST", "/start", json::array({address, session}).dump()); }).status,
              200);
    EXPECT_EQ(StopCore(session).status, 200);
}

TEST_F(HelperTest, KillingTheHelperTakesItsCore) {
    StartHelper();
    auto started = StartCore(NewPipe(), RandomHex());
    ASSERT_EQ(started.status, 200);
    pid_t pid = json::parse(started.body)["pid"].get<pid_t>();
    ASSERT_FALSE(helperProcess_->Signal(SIGKILL));
    (void)helperProcess_->WaitFor(10s);
    helperProcess_.reset();
    EXPECT_TRUE(GoneWithin(pid, 30s));
}

TEST_F(HelperTest, TheServiceStopEndsTheCoreAndReportsEachState) {
    StartHelper();
    auto started = StartCore(NewPipe(), RandomHex());
    ASSERT_EQ(started.status, 200);
    pid_t pid = json::parse(started.body)["pid"].get<pid_t>();
    ASSERT_FALSE(helperProcess_->Signal(SIGTERM));
    auto code = helperProcess_->WaitFor(10s);
    ASSERT_TRUE(code.Ok() && *code);
    EXPECT_EQ(**code, 0);
    helperProcess_.reset();
    EXPECT_TRUE(GoneWithin(pid, 30s));
    EXPECT_EQ(ReadFile(dir_ + "/status.log"),
              "state=2 controls=0 exit=0 specific=0 checkpoint=1 wait=10000\n"
              "state=4 controls=1 exit=0 specific=0 checkpoint=0 wait=0\n"
              "state=3 controls=0 exit=0 specific=0 checkpoint=1 wait=10000\n"
              "state=1 controls=0 exit=0 specific=0 checkpoint=0 wait=0\n");
}

TEST_F(HelperTest, ATakenPortStopsTheServiceWithExitCodeOne) {
    int fd = ListenOn(port_);
    ASSERT_GE(fd, 0);
    auto r = RunProgram({helper_}, HelperEnv({"ZELKVARNEL_SERVICE_FOREGROUND=1",
                                              "ZELKVARNEL_SERVICE_STATUS_LOG=" + dir_ + "/status.log"}));
    ::close(fd);
    // In the foreground the failure is also told the way a command tells it.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(
        r.err,
        "Error: run helper service\n\nCaused by:\n    bind helper server: Address already in use (os error "
        "98)\n");
    EXPECT_EQ(ReadFile(dir_ + "/status.log"),
              "state=2 controls=0 exit=0 specific=0 checkpoint=1 wait=10000\n"
              "state=1 controls=0 exit=1 specific=0 checkpoint=0 wait=0\n");
}

TEST_F(HelperTest, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"Install"}, "Error: unknown helper command: Install\n"},
        {{"install", "x"}, "Error: helper accepts at most one command\n"},
        {{"uninstall", "x"}, "Error: helper accepts at most one command\n"},
        {{"foo", "bar"}, "Error: unknown helper command: foo\n"},
        {{},
         "Error: IO error in winapi call\n\nCaused by:\n    The service process could not connect to the "
         "service "
         "controller. (os error 1063)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {helper_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = RunProgram(args, HelperEnv());
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(HelperTest, InstallReplacesTheServiceAndUninstallRemovesIt) {
    // Nothing registered: uninstall succeeds silently.
    auto none = RunProgram({helper_, "uninstall"}, HelperEnv());
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.err, "");

    // The installer's own port is not the service's.
    const uint16_t installerPort = FreePort();
    auto installed = RunProgram({helper_, "install"},
                                Environment({"ZELKVARNEL_HELPER_PORT=" + std::to_string(installerPort),
                                             "ZELKVARNEL_SERVICE_STATE_DIR=" + dir_ + "/services"}));
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.err, "");
    // Install returns once the service runs, so it answers at once.
    auto ping = Http("GET", "/ping?coreSha256=" + digest_);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, helper_);
    auto started = StartCore(NewPipe(), RandomHex());
    ASSERT_EQ(started.status, 200);
    pid_t core = json::parse(started.body)["pid"].get<pid_t>();

    // Installing again stops the old service (and with it its core) before the new one runs.
    auto again = RunProgram({helper_, "install"}, HelperEnv());
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(GoneWithin(core, 30s));
    EXPECT_EQ(Http("GET", "/ping?coreSha256=" + digest_).status, 200);

    auto removed = RunProgram({helper_, "uninstall"}, HelperEnv());
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(Http("GET", "/logs").status, 0);  // nobody listens any more
    EXPECT_FALSE(fs::exists(dir_ + "/services/ZelkVarnelHelperService"));
}

// The recovery settings the installer writes are acted on: an installed helper that is killed
// serves again as a new process once the 5 s restart delay has passed, and the core the killed one
// ran went with it.
TEST_F(HelperTest, AKilledServiceServesAgainAfterItsRestartDelay) {
    namespace svc = platform::service;
    auto installed = RunProgram({helper_, "install"}, HelperEnv());
    ASSERT_EQ(installed.code, 0) << installed.err;
    auto started = StartCore(NewPipe(), RandomHex());
    ASSERT_EQ(started.status, 200) << started.body;
    const pid_t core = json::parse(started.body)["pid"].get<pid_t>();

    ::setenv("ZELKVARNEL_SERVICE_STATE_DIR", (dir_ + "/services").c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("ZELKVARNEL_SERVICE_STATE_DIR"); }
    } unset;
    auto manager = svc::OpenSCManager(svc::kScManagerConnect);
    ASSERT_TRUE(manager.Ok()) << manager.Error().message();
    auto service = svc::OpenService(*manager, "ZelkVarnelHelperService", svc::kServiceQueryStatus);
    ASSERT_TRUE(service.Ok()) << service.Error().message();
    auto running = svc::QueryServiceStatusEx(*service);
    ASSERT_TRUE(running.Ok());
    ASSERT_EQ(running->currentState, svc::kServiceRunning);
    const pid_t killed = static_cast<pid_t>(running->processId);

    const auto at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    EXPECT_TRUE(GoneWithin(core, 30s));
    pid_t again = 0;
    for (int i = 0; i < 6000 && !again; ++i) {
        auto st = svc::QueryServiceStatusEx(*service);
        if (st && st->currentState == svc::kServiceRunning && st->processId &&
            static_cast<pid_t>(st->processId) != killed) {
            again = static_cast<pid_t>(st->processId);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_NE(again, 0) << "the killed helper service was not restarted";
    EXPECT_GE(std::chrono::steady_clock::now() - at, 5s);
    auto ping = Http("GET", "/ping?coreSha256=" + digest_);
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, helper_);
    // It serves in full: a core starts and stops as before.
    const std::string session = RandomHex();
    EXPECT_EQ(StartCore(NewPipe(), session).status, 200);
    EXPECT_EQ(StopCore(session).status, 200);
}

TEST_F(HelperTest, InstallFailsWhenTheServiceCannotListen) {
    int fd = ListenOn(port_);
    ASSERT_GE(fd, 0);
    auto r = RunProgram({helper_, "install"}, HelperEnv());
    ::close(fd);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: helper service stopped during startup\n");
    (void)RunProgram({helper_, "uninstall"}, HelperEnv());
}

TEST_F(HelperTest, OtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    fs::create_directories(dir_ + "/services");
    // Installing needs write access to the registry.
    std::vector<std::string> install = kAsNobody;
    install.insert(install.end(), {helper_, "install"});
    auto denied = RunProgram(install, HelperEnv());
    EXPECT_EQ(denied.code, 1);
    EXPECT_EQ(
        denied.err,
        "Error: open Windows service manager\n\nCaused by:\n    0: IO error in winapi call\n    1: Access is "
        "denied. (os error 5)\n");

    // A caller may only hand the root core a pipe it opened itself.
    StartHelper();
    const std::string rootPipe = NewPipe();
    const std::string body = json{{"address", rootPipe}, {"sessionId", RandomHex()}}.dump();
    auto refused = Http("POST", "/start", body, "application/json", kAsNobody);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"code":"invalidRequest","message":"invalid Core address"})");
    // Owning the socket file is not enough: the listening end must be the caller's too.
    const std::string givenPipe = NewPipe();
    ASSERT_EQ(::lchown(pipes_.back().Path().c_str(), 65534, 65534), 0);
    auto given = Http("POST", "/start", json{{"address", givenPipe}, {"sessionId", RandomHex()}}.dump(),
                      "application/json", kAsNobody);
    EXPECT_EQ(given.status, 400) << given.body;
    // A pipe that the caller opened: the core is started on it and comes to it.
    const std::string attacker = dir_ + "/attacker";
    fs::copy_file(ZV_ATTACKER, attacker);
    std::vector<std::string> own = kAsNobody;
    own.insert(own.end(), {attacker, "start", std::to_string(port_)});
    auto accepted = RunProgram(own);
    EXPECT_EQ(accepted.out, "status 200 core own\n") << accepted.err;
}

}  // namespace
}  // namespace helper_test
