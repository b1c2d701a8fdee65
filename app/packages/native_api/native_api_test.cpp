// The native library through its bindings: loading and the content hash, the argument checks, the
// pipe's server end against real clients, the script engine, and hot keys without a display.

#include "app/packages/native_api/native_lib.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/common/qt_test_support.h"
#include "app/enum/errors.h"
#include "app/packages/native_api/abi_codec.h"
#include "app/packages/native_api/library/frame_reader.h"
#include "app/packages/native_api/library/script_engine.h"
#include "app/packages/native_api/native_api_abi.h"
#include "platform/pipe/pipe.h"
#include "tests/support/core_client.h"

namespace app::native_api {
namespace {

using common::Await;

// Each test gets the one process-wide instance ready here. Once an init has completed, the next
// init returns a finished future without loading anything, so repeated calls cost nothing. The
// application object has to exist first, because the answer to init comes through its event loop.
NativeLib& Lib() {
    common::TestApp();
    Await(NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, NativeContentHash()));
    return NativeLib::instance();
}

tests::support::CoreClient::Options CoreOptions() {
    tests::support::CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    return o;
}

// Turns a failed call into its message so that a table of cases can compare plain text. A call
// that succeeds gives "no error", which then shows up as a mismatch instead of passing unseen.
std::string ErrorOf(QFuture<QByteArray> f) {
    try {
        Await(f);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// This has to run before anything else in the process has called Lib(): the instance is shared,
// and once it is ready init succeeds at once without looking at the path or the hash, so both
// refusals below would be missed.
TEST(NativeLib, RefusesCallsBeforeInitAndAStaleLibrary) {
    common::TestApp();
    EXPECT_THROW(Await(NativeLib::instance().stopIpcServer()), enums::StateError);
    try {
        // One more than the real hash stands for a library built from another header. The refusal
        // comes before the entry is stored, so the instance stays uninitialised and Lib() can
        // still load the real library further down.
        Await(NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, NativeContentHash() + 1));
        ADD_FAILURE() << "a stale library was taken";
    } catch (const NativeError& e) {
        EXPECT_NE(std::string(e.what()).find("content hash"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(NativeLib::instance().initialised());
    EXPECT_THROW(Await(NativeLib::instance().init("/nonexistent/libnative_api.so", NativeContentHash())),
                 NativeError);
    Lib();
    EXPECT_TRUE(NativeLib::instance().initialised());
}

// These cases use the raw call() with hand-made buffers, since the typed methods encode their
// arguments correctly and could not produce such input. Every refusal must arrive as an error
// answer that names the function, with the library still able to take the next case.
TEST(NativeLib, ArgumentsAreChecked) {
    NativeLib& lib = Lib();
    auto args = [](std::string bytes) {
        // The size is passed explicitly because the buffers hold zero bytes; a conversion from a C
        // string would stop at the first one.
        return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    struct Case {
        std::uint32_t function;
        std::string arguments;
        std::string error;
    };
    AbiWriter hugeList;
    // Only the count is written, with no items after it. 0x10000000 is 268435456, so the list
    // claims that many items with 0 bytes left, and it has to be refused from the count alone.
    hugeList.count(0x10000000);
    AbiWriter badText;
    // The bytes ff and fe occur in no valid UTF-8 text. The second argument is well formed, so the
    // refusal can only come from the first.
    badText.text("\xff\xfe").text("{}");
    AbiWriter extra;
    extra.text("a").text("{}").u32(1);
    // The case starting with 0x64 announces a text of 100 bytes and supplies 3, while the one with
    // two bytes ends inside the length itself. Both must give the same message, as must an empty
    // buffer where a byte list is expected.
    const Case cases[] = {
        {0, "", "unknown native function 0"},
        {8, "", "unknown native function 8"},
        {ZV_NATIVE_RESTART_IPC_SERVER, std::string("\x64\0\0\0abc", 7),
         "restartIpcServer: the argument buffer ends inside an argument"},
        {ZV_NATIVE_EVALUATE_SCRIPT, std::string("\x01\0", 2),
         "evaluateScript: the argument buffer ends inside an argument"},
        {ZV_NATIVE_EVALUATE_SCRIPT, badText.data(), "evaluateScript: a text argument is not valid UTF-8"},
        {ZV_NATIVE_EVALUATE_SCRIPT, extra.data(), "evaluateScript: 4 bytes follow the last argument"},
        {ZV_NATIVE_SET_HOT_KEYS, hugeList.data(),
         "setHotKeys: a list of 268435456 items does not fit in the 0 bytes left"},
        {ZV_NATIVE_STOP_IPC_SERVER, "x", "stopIpcServer: 1 bytes follow the last argument"},
        {ZV_NATIVE_SEND_IPC_MESSAGE, "", "sendIpcMessage: the argument buffer ends inside an argument"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(lib.call(c.function, args(c.arguments))), c.error);
}

// The frames of one server's stream, as the event loop receives them.
struct Frames {
    std::vector<QByteArray> items;
    std::vector<std::string> errors;
    bool done = false;
    // The handlers keep a pointer to this object, so it must stay in place until the stream has
    // ended. They run from the event loop, on the thread that also reads the vectors, which is why
    // there is no lock.
    StreamHandlers handlers() {
        return {[this](const QByteArray& f) { items.push_back(f); },
                [this](const std::string& e) { errors.push_back(e); }, [this] { done = true; }};
    }
    // Waits for at least n frames, so items[n - 1] may be read after it succeeds. Tests assert it
    // first, because indexing a missing frame would be undefined behaviour.
    bool has(std::size_t n) {
        return common::SpinUntil([&] { return items.size() >= n; });
    }
};

QByteArray Frame(int type, std::string_view payload = {}) {
    QByteArray f(1, static_cast<char>(type));
    f.append(payload.data(), static_cast<qsizetype>(payload.size()));
    return f;
}

// Five bytes: the type, then the process id with its low byte first. Process 258 gives 01 02 01 00
// 00.
QByteArray ConnectedFrame(pid_t pid) {
    char b[4];
    PutU32(b, static_cast<std::uint32_t>(pid));
    return Frame(ZV_NATIVE_FRAME_CONNECTED, std::string_view(b, 4));
}

// A stream socket may return fewer bytes than asked for, hence the loop. On an error or a closed
// connection the part read so far is returned, so the caller's comparison fails with the shortfall
// visible.
std::string ReadExactly(platform::pipe::Conn& c, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto r = c.Read(out.data() + got, n - got);
        if (!r || *r == 0) return out.substr(0, got);
        got += *r;
    }
    return out;
}

// The form a message has on the socket: its length in 4 bytes, low byte first, then the payload.
// "{}" becomes 02 00 00 00 7b 7d. This differs from Frame(), which builds what the app receives,
// with a type byte and no length.
std::string PipeFrame(std::string_view payload) {
    std::string f(4, '\0');
    PutU32(f.data(), static_cast<std::uint32_t>(payload.size()));
    f.append(payload);
    return f;
}

TEST(NativeLib, ServesOneClientOfThePipeAtATime) {
    NativeLib& lib = Lib();
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    Frames frames;
    lib.restartIpcServer(address, frames.handlers());
    // The ready frame has to be awaited before the socket file is examined or connected to, since
    // the server starts asynchronously.
    ASSERT_TRUE(frames.has(1));
    EXPECT_EQ(frames.items[0], Frame(ZV_NATIVE_FRAME_READY));
    const std::string path = *platform::pipe::SocketPath(address);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // Read and write for the owner and nothing for others, so the file mode already keeps other
    // ordinary users from connecting.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto client = platform::pipe::Connect(address);
    ASSERT_TRUE(client);
    ASSERT_TRUE(frames.has(2));
    // The client lives in the test program itself, so the process id reported for the peer is our
    // own.
    EXPECT_EQ(frames.items[1], ConnectedFrame(::getpid()));

    // A second client is closed at once; the first keeps its connection.
    auto second = platform::pipe::Connect(address);
    ASSERT_TRUE(second);
    char byte;
    auto r = second->Read(&byte, 1);
    // A successful read of 0 bytes means the other side closed. The refused client must also leave
    // no frame: the next one checked, items[2], is data from the first client.
    EXPECT_TRUE(r && *r == 0);

    // 14 is the 4-byte length plus the 10 bytes of the message. WriteAll's result tests true on
    // failure, hence ASSERT_FALSE.
    ASSERT_FALSE(client->WriteAll(PipeFrame("{\"id\":\"1\"}").data(), 14));
    ASSERT_TRUE(frames.has(3));
    EXPECT_EQ(frames.items[2], Frame(ZV_NATIVE_FRAME_DATA, "{\"id\":\"1\"}"));

    Await(lib.sendIpcMessage("{\"method\":\"getIsInit\"}"));
    EXPECT_EQ(ReadExactly(*client, 26), PipeFrame("{\"method\":\"getIsInit\"}"));

    // A length past the bound: the error frame, and the client is dropped.
    ASSERT_FALSE(client->WriteAll("\x01\x00\x00\x04", 4));
    ASSERT_TRUE(frames.has(5));
    EXPECT_EQ(frames.items[3], Frame(ZV_NATIVE_FRAME_ERROR, "IPC frame exceeds 67108864 bytes"));
    EXPECT_EQ(frames.items[4], Frame(ZV_NATIVE_FRAME_DISCONNECTED));
    r = client->Read(&byte, 1);
    EXPECT_TRUE(r && *r == 0);
    // With the client dropped there is nobody to send to, and the send must fail rather than be
    // kept for the next client.
    EXPECT_THROW(Await(lib.sendIpcMessage("{}")), NativeError);

    // The next client may connect; a frame it leaves unfinished when it closes is not delivered.
    auto third = platform::pipe::Connect(address);
    ASSERT_TRUE(third);
    ASSERT_TRUE(frames.has(6));
    EXPECT_EQ(frames.items[5], ConnectedFrame(::getpid()));
    // 9 bytes are the length and only 5 of the 10 payload bytes. The frame after this client's
    // connected frame must therefore be the disconnected one, with no data between them.
    ASSERT_FALSE(third->WriteAll(PipeFrame("{\"id\":\"2\"}").data(), 9));
    *third = platform::pipe::Conn();
    ASSERT_TRUE(frames.has(7));
    EXPECT_EQ(frames.items[6], Frame(ZV_NATIVE_FRAME_DISCONNECTED));

    // Another server cannot take the name while this one serves it.
    auto rival = platform::pipe::Server::Listen(address);
    EXPECT_FALSE(rival);

    Await(lib.stopIpcServer());
    // The stop call and the stream each have their own last answer, so the end of the stream is
    // awaited separately instead of being assumed to have arrived with the other.
    EXPECT_TRUE(common::SpinUntil([&] { return frames.done; }));
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(frames.errors.empty());
}

// A client of another user (not root) is closed at once: it never counts as connected.
TEST(NativeLib, ClosesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    NativeLib& lib = Lib();
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    Frames frames;
    lib.restartIpcServer(address, frames.handlers());
    ASSERT_TRUE(frames.has(1));
    const std::string path = *platform::pipe::SocketPath(address);
    // Open to everyone, so that only the server's own check stands in the way.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The address is filled in before the fork so that the child has nothing left to prepare. The
    // structure starts zeroed and the path is shorter than its field, which leaves the terminating
    // zero in place.
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(to.sun_path));
    std::memcpy(to.sun_path, path.data(), path.size());

    // The child makes system calls only: 0 closed by the server, 1 kept, 2 could not connect.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid has given up root the process could no
        // longer change it. Exit code 3 means that the switch of user failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) ::_exit(2);
        // Should the server keep it, the read gives up rather than hang the test.
        const timeval guard{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        char byte;
        ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Only 0 will do: 1 would mean that the server kept the stranger or that the read timed out,
    // and 2 that the server's own check was not reached.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The next client of this user is the first one the app hears of.
    auto client = platform::pipe::Connect(address);
    ASSERT_TRUE(client);
    ASSERT_TRUE(frames.has(2));
    // Had the stranger been counted, its connected frame would stand at this index with the
    // child's process id.
    EXPECT_EQ(frames.items[1], ConnectedFrame(::getpid()));
    Await(lib.stopIpcServer());
}

TEST(NativeLib, AClientThatNeverReadsHoldsNothing) {
    NativeLib& lib = Lib();
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    Frames frames;
    lib.restartIpcServer(address, frames.handlers());
    ASSERT_TRUE(frames.has(1));
    auto client = platform::pipe::Connect(address);
    ASSERT_TRUE(frames.has(2));
    // Far more than the socket buffers hold; every send ends, none is left waiting.
    const std::string message(64 * 1024, 'x');
    std::vector<QFuture<void>> sends;
    // 1000 messages of 64 KiB come to 62.5 MiB. The sends are started without waiting for one
    // another, so they pile up behind a client that reads nothing.
    for (int i = 0; i < 1000; ++i) sends.push_back(lib.sendIpcMessage(message));
    int failed = 0;
    for (auto& s : sends) {
        try {
            Await(s, std::chrono::seconds(120));
        } catch (const NativeError&) {
            ++failed;
        }
    }
    EXPECT_GT(failed, 0);
    // A message begun and left unfinished at its deadline tears the stream, so that client goes;
    // otherwise what was written went whole and the client reads it, then the next message.
    common::Spin(std::chrono::milliseconds(0));
    // The zero-length spin just before lets replies already posted reach the frames, so a
    // disconnection that has happened shows up as the last item.
    if (frames.items.back() == Frame(ZV_NATIVE_FRAME_DISCONNECTED)) {
        char byte;
        std::size_t drained = 0;
        for (;;) {
            auto r = client->Read(&byte, 1);
            if (!r || *r == 0) break;
            ++drained;
        }
        // The client can have received each message that succeeded plus part of one more. With 990
        // failures that is 10 whole messages and a fragment, so fewer than 11 * 65540 bytes.
        EXPECT_LT(drained, (1000 - failed + 1) * (message.size() + 4));
    } else {
        const int written = 1000 - failed;
        for (int i = 0; i < written; ++i)
            ASSERT_EQ(ReadExactly(*client, message.size() + 4), PipeFrame(message));
        Await(lib.sendIpcMessage("{}"));
        EXPECT_EQ(ReadExactly(*client, 6), PipeFrame("{}"));
    }
    Await(lib.stopIpcServer());
}

TEST(NativeLib, APeerFloodingThePipeWaitsForTheLoop) {
    NativeLib& lib = Lib();
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    std::size_t frameCount = 0;
    std::size_t frameBytes = 0;
    StreamHandlers handlers;
    // Frames are counted rather than stored. Only the event loop's thread changes the counters, so
    // the writer thread below must leave them alone.
    handlers.item = [&](const QByteArray& f) {
        ++frameCount;
        frameBytes += static_cast<std::size_t>(f.size());
    };
    lib.restartIpcServer(address, handlers);
    ASSERT_TRUE(common::SpinUntil([&] { return frameCount == 1; }));
    auto client = platform::pipe::Connect(address);
    ASSERT_TRUE(client);
    ASSERT_TRUE(common::SpinUntil([&] { return frameCount == 2; }));

    // Half again the budget in 1 MiB frames, while the loop takes none of them.
    const std::string frame = PipeFrame(std::string(1024 * 1024, 'e'));
    constexpr int kFrames = 96;
    // The writes need a thread of their own: once the server stops reading, WriteAll blocks, and
    // it resumes only when the test thread runs its event loop again.
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i)
            if (client->WriteAll(frame.data(), frame.size())) return;
    });
    // Waits on a condition variable and does not run the event loop, so the posted frames stay
    // pending until a library thread finds the budget used up.
    ASSERT_TRUE(NativeLib::waitForItemStall(std::chrono::seconds(120)));
    // An item that has to wait is not counted until it fits, so the total stays within the budget
    // during the stall.
    EXPECT_LE(NativeLib::pendingItemBytes(), NativeLib::kItemBudgetBytes);
    EXPECT_EQ(frameCount, 2u);

    // Once the loop runs, every frame arrives whole and the count goes back to nothing.
    EXPECT_TRUE(common::SpinUntil([&] { return frameCount == 2 + kFrames; }));
    writer.join();
    // The ready frame is 1 byte and the connected frame 5; each data frame is its type byte plus 1
    // MiB. In all 6 + 96 * 1048577 = 100663398 bytes, so a lost or cut frame would show.
    EXPECT_EQ(frameBytes, 1 + 5 + kFrames * (1 + 1024 * 1024));
    EXPECT_EQ(NativeLib::pendingItemBytes(), 0u);
    Await(lib.stopIpcServer());
}

TEST(NativeLib, ServesTheRealCoresConnection) {
    NativeLib& lib = Lib();
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    Frames frames;
    lib.restartIpcServer(address, frames.handlers());
    ASSERT_TRUE(frames.has(1));
    auto pid = tests::support::CoreClient::Spawn(CoreOptions(), address);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(frames.has(2));
    // Here the peer is a separate process, so the id must be the spawned core's and not the
    // test's.
    EXPECT_EQ(frames.items[1], ConnectedFrame(*pid));
    Await(lib.sendIpcMessage(R"({"id":"1","method":"getIsInit","arguments":null})"));
    ASSERT_TRUE(frames.has(3));
    EXPECT_EQ(frames.items[2], Frame(ZV_NATIVE_FRAME_DATA, R"({"id":"1","result":false})"));
    // Stopping closes the core's connection, and the core ends.
    Await(lib.stopIpcServer());
    EXPECT_TRUE(tests::support::CoreClient::WaitExit(*pid, std::chrono::seconds(30)).has_value());
}

TEST(NativeLib, ScriptsRunInTheLibraryAlsoAfterALoopingOneWasStopped) {
    NativeLib& lib = Lib();
    try {
        // The wait has to be longer than the library's own 10-second limit, or the test would give
        // up before the script is stopped.
        Await(lib.evaluateScript("const main = (c) => { for (;;) {} }", "{}"), std::chrono::seconds(120));
        ADD_FAILURE() << "the loop ended by itself";
    } catch (const NativeError& e) {
        EXPECT_STREQ(e.what(), "script timed out after 10000 ms");
    }
    EXPECT_EQ(Await(lib.evaluateScript("const main = (c) => Object.assign(c, { b: 2 })", R"({"a":1})")),
              R"({"a":1,"b":2})");
    // The blocking form receives its answer directly on the waiting thread, so it works here
    // although no event loop is running meanwhile.
    EXPECT_EQ(lib.evaluateScriptBlocking("const main = (c) => c", R"({"x":[1]})"), R"({"x":[1]})");
}

TEST(ScriptEngine, StopsAtTheTimeAndMemoryBounds) {
    common::TestApp();
    // The evaluator is used directly, not through the library, so that the bounds can be small
    // enough to reach quickly.
    JsScriptEvaluator bounded(
        {.timeout = std::chrono::milliseconds(300), .memoryBytes = std::size_t{64} << 20});
    auto outcome = bounded.evaluateScript("const main = (c) => { for (;;) {} }", "{}");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "script timed out after 300 ms");

    // The long timeout makes sure the memory bound is hit first. 64 << 20 is 67108864 bytes,
    // reported as 64 MiB.
    JsScriptEvaluator memory({.timeout = std::chrono::seconds(60), .memoryBytes = std::size_t{64} << 20});
    outcome = memory.evaluateScript(
        "const main = (c) => { const a = []; for (let i = 0;; i++) a.push('x'.repeat(4096) + i); }", "{}");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "script exceeded the memory limit of 64 MiB");
    // The evaluator serves the next script as usual.
    outcome = memory.evaluateScript("const main = (c) => c", R"({"a":1})");
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, R"({"a":1})");
}

TEST(NativeLib, HotKeysWithoutADisplayFailEachClearly) {
    ::unsetenv("DISPLAY");
    NativeLib& lib = Lib();
    // One failure per key, in the order registered. The second key must be refused for its
    // modifier even though the display is missing as well, so that check cannot depend on a
    // display.
    const std::vector<HotKeyRegistration> keys{
        {1, 'P', {HotKeyModifier::control, HotKeyModifier::alt}},
        {2, 'Q', {HotKeyModifier::fn}},
    };
    const auto failures = Await(lib.setHotKeys(keys));
    EXPECT_EQ(failures,
              (std::vector<HotKeyFailure>{{1, "no X display to register hot keys on"},
                                          {2, "the fn modifier cannot be registered as a hot key"}}));
}

TEST(FrameReader, ReadsFramesInAnyChunksAndRefusesOversizedOnes) {
    // Three frames of 6, 4 and 1004 bytes. Chunks of 1 and 3 split the lengths and payloads, while
    // 4096 is more than the whole stream, so there only room() limits a step. The empty frame must
    // be reported as soon as its length is complete.
    const std::string stream = PipeFrame("{}") + PipeFrame("") + PipeFrame(std::string(1000, 'a'));
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
        FrameReader reader;
        std::vector<std::string> got;
        std::size_t at = 0;
        while (at < stream.size()) {
            // The loop takes at most one frame per commit, so it relies on room() not reaching
            // past the end of the current frame.
            const std::size_t n = std::min({chunk, reader.room(), stream.size() - at});
            std::memcpy(reader.space(), stream.data() + at, n);
            at += n;
            // The string from take() has five bytes ahead of the payload, which are dropped here:
            // "{}" comes back as 7 bytes.
            if (reader.commit(n) == FrameReader::Status::frame) got.push_back(reader.take().substr(5));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"{}", "", std::string(1000, 'a')})) << chunk;
        EXPECT_FALSE(reader.partial());
    }
    FrameReader reader;
    std::memcpy(reader.space(), "\x01\x00\x00\x04", 4);
    // The length is 67108865, one over the bound, and is refused as soon as its four bytes are in,
    // before any payload is read.
    EXPECT_EQ(reader.commit(4), FrameReader::Status::tooLarge);
}

}  // namespace
}  // namespace app::native_api
