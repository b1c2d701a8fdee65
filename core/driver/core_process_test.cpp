// The real ZelkVarnelCore driven from the app's end of its pipe: exit paths, the methods that need
// no configuration, events, and bad input.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "platform/pipe/pipe.h"
#include "tests/support/core_client.h"
#include "tests/support/eventually.h"
#include "tests/support/peer.h"

namespace {

using namespace std::chrono_literals;
using tests::support::CoreClient;
using json = nlohmann::json;

// Built afresh for each call, so a test can change its copy without touching the options of
// another.
CoreClient::Options coreOptions() {
    CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    return o;
}

// Returns null after recording the failure, so callers check the pointer with ASSERT_TRUE before
// using it. EXPECT is used here because ASSERT works only in functions that return void.
std::unique_ptr<CoreClient> startCore(CoreClient::Options o = coreOptions()) {
    auto c = CoreClient::Start(std::move(o));
    EXPECT_TRUE(c) << c.Err().Message();
    return c ? std::move(*c) : nullptr;
}

// Folds the ways a process can end into one number: -1 if it did not end in time, its own code if
// it exited, and 128 plus the signal if it was killed. SIGKILL gives 137, which cannot be mistaken
// for the codes 0, 1 and 2 expected in these tests.
int exitCode(std::optional<int> status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// A file that cannot be opened reads as empty text.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells two failures apart by exit code: 1 when no pipe address is passed, 2 when an address is
// passed but cannot be opened.
TEST(CoreProcess, ExitPathsWithoutAPipe) {
    tests::support::TempDir dir;
    std::string log = (dir.Path() / "stderr").string();
    auto o = coreOptions();
    o.stderrFile = log;
    o.passAddress = false;
    auto pid = CoreClient::Spawn(o, "");
    ASSERT_TRUE(pid);
    EXPECT_EQ(exitCode(CoreClient::WaitExit(*pid, 30s)), 1);
    EXPECT_EQ(fileText(log), "Arguments error\n");

    // A pipe that nobody serves cannot be opened.
    o.passAddress = true;
    pid = CoreClient::Spawn(o, CoreClient::NewPipeAddress());
    ASSERT_TRUE(pid);
    EXPECT_EQ(exitCode(CoreClient::WaitExit(*pid, 30s)), 2);
}

TEST(CoreProcess, RefusesAPipeThatAnotherUserServes) {
    // Only a privileged process can give its child another user id, so the test is skipped
    // elsewhere.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a pipe as another user";
    std::string address = CoreClient::NewPipeAddress();
    // Lets the child report that it is listening. Without that signal the core could start too
    // early and fail for want of a pipe, which gives the same exit code as the refusal under test.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The group is changed first, since after setuid the process no longer has the right to
        // change it. The child leaves through _exit, which skips the exit handlers inherited from
        // the test program.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
        // The server lives in the child, which then sleeps in pause() to keep the pipe served
        // until the parent kills it.
        auto server = platform::pipe::Server::Listen(address);
        char c = server ? 1 : 0;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so a child that died before reporting makes read
    // return 0 here instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 1);
    auto o = coreOptions();
    tests::support::TempDir dir;
    o.stderrFile = (dir.Path() / "stderr").string();
    auto pid = CoreClient::Spawn(o, address);
    ASSERT_TRUE(pid);
    EXPECT_EQ(exitCode(CoreClient::WaitExit(*pid, 30s)), 2);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // The child is ended by SIGKILL and gets no chance to tidy up, so the socket file is removed
    // here.
    auto path = platform::pipe::SocketPath(address);
    if (path) ::unlink(path->c_str());
}

TEST(CoreProcess, PipeCloseEndsTheCoreWithAndWithoutCleanUp) {
    // Never initialised: no clean-up; extra arguments are ignored.
    auto o = coreOptions();
    o.extraArgs = {"ignored", "too"};
    auto core = startCore(o);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->Result("getIsInit", nullptr), false);
    // Closing the app's end is the normal way to end the core, so the exit code is 0 even though
    // it was never initialised.
    core->ClosePipe();
    EXPECT_EQ(exitCode(core->WaitExit(30s)), 0);

    // Initialised, then shut down: the second clean-up is skipped.
    tests::support::TempDir home;
    core = startCore();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);
    EXPECT_EQ(core->Result("getIsInit", nullptr), true);
    EXPECT_EQ(core->Result("shutdown", nullptr), true);
    // A second shutdown still answers true, though nothing is left to shut down.
    EXPECT_EQ(core->Result("shutdown", nullptr), true);
    EXPECT_EQ(core->Result("getIsInit", nullptr), false);
    core->ClosePipe();
    EXPECT_EQ(exitCode(core->WaitExit(30s)), 0);
    EXPECT_EQ(core->Stderr().find("cleanup did not finish"), std::string::npos);
}

// Both signals must lead to exit code 0. A core that died from the signal itself would give 130
// for SIGINT or 143 for SIGTERM.
TEST(CoreProcess, SignalsRunTheCleanUp) {
    for (int sig : {SIGINT, SIGTERM}) {
        tests::support::TempDir home;
        auto core = startCore();
        ASSERT_TRUE(core);
        // Initialised first, so that the clean-up is due when the signal arrives.
        EXPECT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}}), true);
        core->Kill(sig);
        EXPECT_EQ(exitCode(core->WaitExit(30s)), 0) << sig;
        EXPECT_EQ(core->Stderr().find("cleanup did not finish"), std::string::npos);
    }
}

// Whether the process blocks SIGTERM yet, from its status.
bool blocksTermination(pid_t pid) {
    // Reads Linux's per-process status file. If the process is gone the file cannot be opened, no
    // line is read and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The mask is in hexadecimal, with signal n at bit n - 1. SIGTERM is 15 and so bit 14: a
        // mask of 0x4002 shifted right by 14 leaves 1. The shift binds tighter than the &, so no
        // extra brackets are needed.
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1;
    }
    return false;
}

// The core must react to SIGTERM while it is still trying to reach its pipe, before any call could
// be made.
TEST(CoreProcess, TerminationDuringASlowConnectEndsTheCore) {
    // A pipe whose backlog is full: the core's connect keeps retrying.
    std::string address = CoreClient::NewPipeAddress();
    auto path = platform::pipe::SocketPath(address);
    ASSERT_TRUE(path);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure was zeroed above, so the path copied without its terminator is still followed
    // by a zero byte.
    std::memcpy(sa.sun_path, path->data(), path->size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // Nobody ever accepts on this socket, so connections pile up in the smallest queue that can be
    // asked for.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    // Connects until the kernel refuses with EAGAIN, which for a non-blocking Unix socket means
    // the queue is full. Looping avoids relying on how many connections a backlog of 0 really
    // admits.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    tests::support::TempDir dir;
    auto o = coreOptions();
    o.stderrFile = (dir.Path() / "stderr").string();
    auto pid = CoreClient::Spawn(o, address);
    ASSERT_TRUE(pid);
    // Once the core has blocked the signal it is its signal waiter's to take.
    while (!blocksTermination(*pid) && !CoreClient::WaitExit(*pid, 0ms)) std::this_thread::sleep_for(1ms);
    ::kill(*pid, SIGTERM);
    // Code 0 means the signal was taken and handled. A death by signal would give 143, and giving
    // up on the pipe would give 2.
    EXPECT_EQ(exitCode(CoreClient::WaitExit(*pid, 30s)), 0);
    // The interrupted connect must not be reported as a failure to open the pipe.
    EXPECT_EQ(fileText(o.stderrFile).find("open pipe"), std::string::npos) << fileText(o.stderrFile);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    ::unlink(path->c_str());
}

// Runs the same steps without and with the debug switch. What the app receives must be the same in
// this respect both times; only standard error may differ.
TEST(CoreProcess, LogLinesGoToStandardErrorAtTheirThreshold) {
    for (bool debug : {false, true}) {
        tests::support::TempDir home;
        std::ofstream(home.Path() / "config.yaml") << "mixed-port: 0\nlog-level: debug\n";
        auto o = coreOptions();
        o.stderrFile = (home.Path() / "stderr").string();
        o.stdoutFile = (home.Path() / "stdout").string();
        if (debug) o.env["ZELKVARNEL_CORE_DEBUG"] = "1";
        auto core = startCore(o);
        ASSERT_TRUE(core);
        EXPECT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}}), true);
        EXPECT_EQ(core->Result("startLog", nullptr), true);
        EXPECT_EQ(core->Result("setupConfig", json::object()), "");
        // The resource name is case-sensitive: "GEOIP" is accepted elsewhere, while "geoip" is
        // refused and so yields the error line needed here.
        EXPECT_EQ(core->Result("updateGeoData", "geoip"), "unknown geo resource: geoip");
        // The app is sent what the profile's level lets through, whatever goes to standard error.
        for (const char* level : {"info", "error"}) {
            auto isLevel = [&](const json& e) {
                return e["type"] == "log" && e["data"]["LogLevel"] == level;
            };
            EXPECT_TRUE(core->WaitEvent(isLevel, 30s)) << level;
        }
        core->ClosePipe();
        // The files are read after the core has exited, so lines still being written when the last
        // answer came are included.
        EXPECT_EQ(exitCode(core->WaitExit(30s)), 0);
        std::string err = fileText(o.stderrFile);
        EXPECT_EQ(fileText(o.stdoutFile), "") << debug;
        EXPECT_NE(err.find("level=error msg=\"updateGeoData: unknown geo resource"), std::string::npos)
            << err;
        // Compared with debug itself, so one line checks both runs: info lines must be missing
        // without the switch and present with it.
        EXPECT_EQ(err.find("level=info") != std::string::npos, debug) << err;
    }
}

// A profile whose fake-IP pool opens a cut-short cache file during its parse hears the repair at
// the profile's own level, not at the stricter one of the profile before it.
TEST(CoreProcess, ACacheRepairDuringAParseLogsAtTheProfilesLevel) {
    // The fake-IP store opens the file inside the parse; stored selections open it beside the parse.
    const char* const opening[] = {
        "profile: {store-selected: false, store-fake-ip: true}\n"
        "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 198.18.0.1/16, "
        "nameserver: ['127.0.0.1:1']}\n",
        "profile: {store-selected: true}\n"};
    // Each way of opening the cache gets its own folder and core, because a repair leaves a sound
    // file behind and cannot be seen twice.
    for (const char* second : opening) {
        SCOPED_TRACE(second);
        tests::support::TempDir home;
        const std::string cache = (home.Path() / "cache.db").string();
        {
            // The file is made by the engine's own cache code inside the test process, so it is
            // valid until it is cut below.
            auto c = core::cachefile::initCache(cache);
            ASSERT_TRUE(c->IsOpen());
            for (int i = 0; i < 200; ++i) {
                std::string n = std::to_string(i);
                c->SetSubscriptionInfo("provider" + n, std::string(100, 'a' + i % 26));
                c->FakeIpStore().PutByHost("host" + n + ".test",
                                           core::netip::Addr::From4({198, 18, 1, static_cast<uint8_t>(i)}));
            }
            // Close returns an error, so false means success. The file has to be closed before it
            // is shortened and before the core opens it.
            ASSERT_FALSE(c->Close());
        }
        // Losing the last byte is enough for the file to count as damaged.
        std::filesystem::resize_file(cache, std::filesystem::file_size(cache) - 1);
        auto core = startCore();
        ASSERT_TRUE(core);
        EXPECT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}}), true);
        // The first profile keeps the cache file shut and leaves the level at error.
        std::ofstream(home.Path() / "config.yaml")
            << "mixed-port: 0\nlog-level: error\nprofile: {store-selected: false}\n";
        // The level is now error, at which neither of the two expected lines would pass. Had this
        // profile opened the cache, the repair would be over before the second one was applied.
        EXPECT_EQ(core->Result("setupConfig", json::object()), "");
        EXPECT_EQ(core->Result("startLog", nullptr), true);
        std::ofstream(home.Path() / "config.yaml") << "mixed-port: 0\nlog-level: info\n" << second;
        // This one call both lowers the threshold to info and opens the cache, so the order of
        // these two inside the core is what the test checks.
        EXPECT_EQ(core->Result("setupConfig", json::object()), "");
        for (const auto& [line, level] :
             {std::pair{"[CacheFile] damaged cache file: ", "warning"},
              std::pair{"[CacheFile] replace damaged cache file, kept ", "info"}}) {
            // Just the start of the line is compared, since what follows varies. The capture makes
            // its own string because a lambda cannot capture a structured binding by name before
            // C++20.
            auto logged = core->WaitEvent(
                [line = std::string(line)](const json& e) {
                    return e["type"] == "log" && e["data"]["Payload"].get<std::string>().rfind(line, 0) == 0;
                },
                30s);
            ASSERT_TRUE(logged) << line;
            EXPECT_EQ((*logged)["data"]["LogLevel"], std::string(level)) << line;
        }
    }
}

TEST(CoreProcess, CrashEndsAtOnceWithoutAnswer) {
    auto core = startCore();
    ASSERT_TRUE(core);
    // The pipe ends without an answer, so Call comes back empty.
    auto answer = core->Call("crash", nullptr, 10s);
    EXPECT_FALSE(answer);
    // A code of 2 also stands for a pipe that cannot be opened, so the text on standard error is
    // checked as well.
    EXPECT_EQ(exitCode(core->WaitExit(30s)), 2);
    EXPECT_NE(core->Stderr().find("handle invoke crash"), std::string::npos);
}

// Walks through one core from uninitialised to initialised, without ever applying a configuration.
// The debug switch is needed for the info line that is awaited near the end.
TEST(CoreProcess, MethodsWithoutConfiguration) {
    tests::support::TempDir home;
    auto o = coreOptions();
    o.env["ZELKVARNEL_CORE_DEBUG"] = "1";
    auto core = startCore(o);
    ASSERT_TRUE(core);

    // A method the core does not know gets a full error object, with details present but null, and
    // does not end the connection.
    auto unknown = core->Call("updateDns", json::object());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(
        (*unknown)["error"],
        (json{{"code", "not_implemented"}, {"message", "unknown method: updateDns"}, {"details", nullptr}}));
    // The failed call must leave the core uninitialised, as the two refusals after it show. The
    // message is compared word for word, so rewording it in the core breaks this check.
    auto bad = core->Call("initVarnel", {{"home-dir", 5}});
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["error"]["code"], "invalid_arguments");
    EXPECT_EQ((*bad)["error"]["message"],
              "invalid arguments for initVarnel: json: cannot unmarshal number into Go struct field "
              "InitParams.home-dir of type string");

    EXPECT_EQ(core->Result("setupConfig", json::object()), "not initialized");
    EXPECT_EQ(core->Result("clearEffect", 3), "not initialized");
    EXPECT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);

    // Profile clean-up: the profile's folder goes, the root too once it is empty.
    auto root = home.Path() / "profiles" / "providers";
    // Profile 3 has a file inside nested folders and profile 4 is empty, so both a filled and a
    // bare folder get removed.
    std::filesystem::create_directories(root / "3" / "proxies");
    std::ofstream(root / "3" / "proxies" / "x.yaml") << "proxies: []\n";
    std::filesystem::create_directories(root / "4");
    EXPECT_EQ(core->Result("clearEffect", 0), "invalid profile id");
    EXPECT_EQ(core->Result("clearEffect", 3), "");
    EXPECT_FALSE(std::filesystem::exists(root / "3"));
    // The folder of profile 4 is still there, so the root must stay. Removing 4 empties it, and a
    // call for 5, which has no folder at all, still succeeds.
    EXPECT_TRUE(std::filesystem::exists(root));
    EXPECT_EQ(core->Result("clearEffect", 4), "");
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(core->Result("clearEffect", 5), "");

    // Share links: two of the same name get distinct names; text without links gives [].
    auto links = core->Result("convertShareLinks",
                              "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#same\n"
                              "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8389#same\n");
    ASSERT_TRUE(links.is_array());
    // The links differ only in their port, 8388 and 8389, and both are kept.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[0]["name"], links[1]["name"]);
    EXPECT_EQ(links[0]["type"], "ss");
    EXPECT_EQ(core->Result("convertShareLinks", "no links here"), json::array());

    EXPECT_GT(core->Result("getMemory", nullptr).get<int64_t>(), 0);
    EXPECT_EQ(core->Result("getTraffic", true), (json{{"up", 0}, {"down", 0}}));
    EXPECT_TRUE(core->Result("getTotalTraffic", false).contains("up"));
    EXPECT_EQ(core->Result("resetTraffic", nullptr), true);
    // With nothing open the list is an empty array and not null, so the app can loop over it
    // directly.
    EXPECT_EQ(core->Result("getConnections", nullptr)["connections"], json::array());
    EXPECT_EQ(core->Result("closeConnection", "00000000-0000-0000-0000-000000000000"), false);
    EXPECT_EQ(core->Result("closeConnections", nullptr), true);
    EXPECT_EQ(core->Result("resetConnections", nullptr), true);
    EXPECT_EQ(core->Result("getExternalProviders", nullptr), json::array());
    // Asking for an unknown provider gives null, while updating or side-loading one is an error.
    EXPECT_EQ(core->Result("getExternalProvider", "none"), nullptr);
    auto missing = core->Call("updateExternalProvider", "none");
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["error"], (json{{"code", "provider_not_found"},
                                         {"message", "external provider does not exist"},
                                         {"details", {{"providerName", "none"}}}}));
    auto missingSide = core->Call("sideLoadExternalProvider", {{"providerName", "none"}, {"data", "x"}});
    ASSERT_TRUE(missingSide);
    EXPECT_EQ((*missingSide)["error"]["code"], "provider_not_found");
    EXPECT_EQ(core->Result("changeProxy", {{"group-name", "nope"}, {"proxy-name", "x"}}), "Not found group");
    // An unknown proxy is no error here: the answer has its usual shape with the value -1. The
    // timeout is left out, so the call must do without it.
    auto delay =
        core->Result("asyncTestDelay", {{"proxy-name", "absent"}, {"test-url", "http://127.0.0.1:1/"}});
    EXPECT_EQ(delay, (json{{"url", "http://127.0.0.1:1/"}, {"name", "absent"}, {"value", -1}}));
    // The core is initialised by now, so the refusal speaks of the missing configuration and not
    // of the missing initialisation.
    EXPECT_EQ(core->Result("updateConfig", {{"mixed-port", 7890}}), "config is not applied");

    // Log forwarding: error lines and, with the debug switch, info lines reach the app as events.
    EXPECT_EQ(core->Result("startLog", "any shape"), true);
    EXPECT_EQ(core->Result("startLog", nullptr), true);
    // This answer has the name without quotes, while the log line looked for below puts it in
    // quotes.
    EXPECT_EQ(core->Result("updateGeoData", "geoip"), "unknown geo resource: geoip");
    auto logged = core->WaitEvent(
        [](const json& e) {
            return e["type"] == "log" &&
                   e["data"]["Payload"] == "updateGeoData: unknown geo resource \"geoip\"";
        },
        20s);
    ASSERT_TRUE(logged);
    EXPECT_EQ((*logged)["data"]["LogLevel"], "error");
    EXPECT_EQ(core->Result("forceGc", nullptr), true);
    EXPECT_TRUE(core->WaitEvent(
        [](const json& e) { return e["type"] == "log" && e["data"]["Payload"] == "[APP] request force GC"; },
        20s));
    // Forwarding is stopped before the copies are counted.
    EXPECT_EQ(core->Result("stopLog", nullptr), true);
    // Two startLog calls in a row still forward each line once.
    size_t copies = 0;
    for (const auto& e : core->Events()) {
        if (e["type"] == "log" && e["data"]["Payload"] == "[APP] request force GC") copies++;
    }
    EXPECT_EQ(copies, 1u);
    // The core's log reaches its standard error on a thread of its own, after the answers.
    EXPECT_TRUE(tests::Eventually([&] {
        return core->Stderr().find("[ERROR] updateGeoData: unknown geo resource \"geoip\"") !=
               std::string::npos;
    })) << core->Stderr();

    EXPECT_EQ(
        core->Result("validateConfig", (home.Path() / "missing.yaml").string()).get<std::string>().empty(),
        false);
    // getConfig reports a missing file as an error object, whereas validateConfig above puts its
    // complaint into the result as text.
    auto cfg = core->Call("getConfig", (home.Path() / "missing.yaml").string());
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)["error"]["code"], "core_error");
}

TEST(CoreProcess, BadFramesEndAsThePipeRulesSay) {
    // A length over 64 MiB ends the read loop: reported, clean exit.
    auto core = startCore();
    ASSERT_TRUE(core);
    // The length is little-endian: 01 00 00 04 is 67108865, one more than the limit of 67108864.
    // The rest of the frame is never sent, so the core must refuse on the length alone.
    ASSERT_TRUE(core->SendRaw(std::string("\x01\x00\x00\x04", 4)));
    EXPECT_EQ(exitCode(core->WaitExit(30s)), 0);
    EXPECT_NE(core->Stderr().find("server read error: IPC frame exceeds 67108864 bytes"), std::string::npos);

    // A frame cut short by the end of the stream.
    core = startCore();
    ASSERT_TRUE(core);
    // The prefix 0x64 promises 100 bytes, but just five follow before the pipe closes. The size 9
    // is given explicitly because the text contains zero bytes, at which a plain C string would
    // end.
    ASSERT_TRUE(core->SendRaw(std::string("\x64\x00\x00\x00{\"id\"", 9)));
    core->ClosePipe();
    EXPECT_EQ(exitCode(core->WaitExit(30s)), 0);
    EXPECT_NE(core->Stderr().find("server read error: unexpected EOF"), std::string::npos);

    // Frames that are no call are skipped; invalid UTF-8 in a text is mended.
    core = startCore();
    ASSERT_TRUE(core);
    // SendFrame adds a correct length, so these frames are sound on the outside and bad inside.
    // The core has to skip them and read on.
    ASSERT_TRUE(core->SendFrame("{not json"));
    ASSERT_TRUE(core->SendFrame(""));
    // A long bad frame is logged by its first KiB only.
    ASSERT_TRUE(core->SendFrame("{\"head\":\"" + std::string(2000, 'x') + "\",\"password\":\"tail-secret\""));
    // Nor does the decoding error quote the string it stopped in.
    ASSERT_TRUE(core->SendFrame("{\"head\":\"" + std::string(2000, 'y') + "\",\"password\":\"open-secret"));
    // A raw line break is not allowed inside a JSON string, so the decoder stops right behind the
    // marked text, the place an error message would be most likely to quote.
    ASSERT_TRUE(core->SendFrame("{\"password\":\"" + std::string(2000, 'z') + "ctl-secret\n\"}"));
    ASSERT_TRUE(core->SendFrame("{\"id\":\"u\xff\",\"method\":\"getIsInit\"}"));
    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the
    // answer carries the mended id. It also shows that the core outlived the bad frames sent
    // before.
    auto mended = core->WaitAnswer("u\xef\xbf\xbd", 30s);
    ASSERT_TRUE(mended);
    EXPECT_EQ((*mended)["result"], false);
    EXPECT_TRUE(tests::Eventually([&] {
        return core->Stderr().find("bytes in all)") != std::string::npos;
    })) << core->Stderr();
    EXPECT_NE(core->Stderr().find("server unmarshal error"), std::string::npos);
    // Each of these words stands behind 2000 filler characters, well past the first KiB that may
    // be logged.
    for (const char* secret : {"tail-secret", "open-secret", "ctl-secret"}) {
        EXPECT_EQ(core->Stderr().find(secret), std::string::npos) << secret << "\n" << core->Stderr();
    }
}

// The kernel gives the figure in kB, and stol stops at the unit behind the number. Sanitizer
// builds leave out the one call, hence the attribute.
[[maybe_unused]] long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(CoreProcess, CallStormIsAnsweredInBoundedMemory) {
    auto core = startCore();
    ASSERT_TRUE(core);
    constexpr int kCalls = 10000;
    std::string burst;
    for (int i = 0; i < kCalls; i++) {
        std::string payload = json{{"id", std::to_string(i)}, {"method", "getIsInit"}}.dump();
        std::string f(4, '\0');
        // Writes the length in four bytes, lowest first. The call with id 0 is 31 bytes long, so
        // its prefix is 1f 00 00 00.
        for (int b = 0; b < 4; b++) f[b] = static_cast<char>(payload.size() >> (8 * b) & 0xff);
        burst += f + payload;
    }
    // Sending has its own thread, so this one can wait for answers while the burst is still going
    // out.
    std::thread writer([&] { core->SendRaw(burst); });
    ASSERT_TRUE(core->WaitAnswer(std::to_string(kCalls - 1), 120s));
    writer.join();
    // The answer to the last call does not prove that the others are in, as calls may finish out
    // of order. The count gets up to 200 rounds of 50 ms, 10 seconds, to catch up.
    for (int i = 0; i < 200 && core->AnswerCount() < size_t(kCalls); i++) std::this_thread::sleep_for(50ms);
    // An exact match: no call may be dropped and none answered twice.
    EXPECT_EQ(core->AnswerCount(), size_t(kCalls));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The limit is 256 MiB, given in KiB. Sanitizers need much memory of their own, so the bound
    // is not checked in such builds.
    EXPECT_LT(residentKiB(core->Pid()), 256 * 1024);
#endif
}

}  // namespace
