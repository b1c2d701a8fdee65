// The driver in this process: frames over a socket pair, call decoding, answers, the guards, the
// concurrency bound, the event queues, the batcher and the exact event JSON.

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "core/driver/internal.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/metadata.h"

namespace core::driver {
namespace {

using namespace std::chrono_literals;

// Builds one frame as the peer would send it: a four-byte length, lowest byte first, then the
// payload. A payload of 300000 bytes (0x493E0) gets the header E0 93 04 00.
std::string frame(std::string_view payload) {
    std::string f(4, '\0');
    auto n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; i++) f[i] = static_cast<char>(n >> (8 * i) & 0xff);
    f.append(payload);
    return f;
}

// A conn over fixed bytes, read in pieces of at most `piece` bytes.
class scriptedConn final : public ipcConn {
  public:
    // The default piece is larger than any stream used here, so only the reader's own request then
    // limits a read.
    explicit scriptedConn(std::string data, size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
    void Close() override {}
    IoResult Read(char* buf, size_t len) override {
        // The end is reported with a count of zero, and again on each later read, as pos_ no
        // longer moves.
        if (pos_ >= data_.size()) return {0, errors::ErrEOF};
        // A read gives the smallest of what was asked for, what is left and the piece size, so it
        // can stop anywhere in a header or payload.
        size_t n = std::min({len, data_.size() - pos_, piece_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return {n, {}};
    }
    Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
    // Writes are reported as complete and dropped; only the reading side is under test.
    IoResult Write(const char*, size_t len) override { return {len, {}}; }

  private:
    std::string data_;
    size_t piece_;
    size_t pos_ = 0;
};

TEST(FrameReader, ReadsFramesWhateverTheSplit) {
    // The four frames cover plain text, an empty payload, one above the 256 KiB (262144 byte) kept
    // buffer, and a small one after it to show that reading recovers.
    std::string stream = frame("{\"a\":1}") + frame("") + frame(std::string(300000, 'x')) + frame("tail");
    // A piece of 1 splits even the length header, 3 leaves reads out of step with frame borders,
    // and 1 << 20 exceeds the whole stream of 300027 bytes.
    for (size_t piece : {size_t(1), size_t(3), size_t(1) << 20}) {
        scriptedConn conn(stream, piece);
        // One reader serves the whole stream, so any bytes it takes beyond a frame have to
        // reappear in the next call.
        ipcFrameReader r;
        auto a = r.read(conn);
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, "{\"a\":1}");
        auto empty = r.read(conn);
        ASSERT_TRUE(empty);
        // A zero length is a valid frame with an empty payload, not the end of the stream.
        EXPECT_TRUE(empty->empty());
        auto big = r.read(conn);
        ASSERT_TRUE(big);
        EXPECT_EQ(big->size(), 300000u);
        // A frame above 256 KiB does not grow the kept buffer.
        EXPECT_LE(r.keptCapacity(), kKeptReadBuffer);
        auto tail = r.read(conn);
        ASSERT_TRUE(tail);
        EXPECT_EQ(*tail, "tail");
        auto end = r.read(conn);
        ASSERT_FALSE(end);
        // A stream that stops between frames ends with plain EOF; a cut inside a header or payload
        // is told apart in the next test.
        EXPECT_TRUE(errors::Is(end.Err(), errors::ErrEOF));
    }
}

TEST(FrameReader, EndsOnOversizeAndTruncation) {
    struct tc {
        // The lengths are passed explicitly because the bytes hold zeros, at which a plain literal
        // would end. The header 01 00 00 04 is 67108865, one over the limit. The literal before
        // "abc" is split because a, b and c are hex digits and would be read into the \x00 escape.
        std::string bytes;
        // "unexpected EOF" stands for a part that began and was cut: two of four header bytes, or
        // 3 of 16 payload bytes. When a whole header is followed by no payload at all, the error
        // is plain EOF.
        std::string err;
    } cases[] = {
        {std::string("\x01\x00\x00\x04", 4), "IPC frame exceeds 67108864 bytes"},
        {std::string("\x10\x00", 2), "unexpected EOF"},
        {std::string("\x10\x00\x00\x00"
                     "abc",
                     7),
         "unexpected EOF"},
        {std::string("\x00\x00\x00\x04", 4), "EOF"},  // exactly 64 MiB is allowed: the stream just ends
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        scriptedConn conn(c.bytes);
        ipcFrameReader r;
        auto p = r.read(conn);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.Err().Message(), c.err);
    }
}

TEST(Calls, DecodeAndArgumentErrors) {
    // The keys match whatever their case, so "ID" and "Method" fill id and method. The arguments
    // are not checked against a type here; the wrong type shows only in decodeJSON.
    auto call = decodeMethodCall(R"({"ID":"7","Method":"getTraffic","arguments":"yes"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, "7");
    EXPECT_EQ(call->method, "getTraffic");
    bool b = false;
    EXPECT_EQ(decodeJSON(*parseArguments(*call), b).Message(),
              "json: cannot unmarshal string into Go value of type bool");

    // A null value counts as no arguments. The call itself still decodes, so its id is there to
    // answer with.
    auto noArgs = decodeMethodCall(R"({"id":"1","method":"getTraffic","arguments":null})");
    ASSERT_TRUE(noArgs);
    EXPECT_EQ(parseArguments(*noArgs).Err().Message(), "missing arguments");

    EXPECT_EQ(decodeMethodCall("").Err().Message(), "unexpected end of JSON input");
    EXPECT_FALSE(decodeMethodCall("{\"id\":"));
    EXPECT_FALSE(decodeMethodCall("[1]"));
    // A numeric id is refused rather than turned into text.
    EXPECT_FALSE(decodeMethodCall(R"({"id":5,"method":"x"})"));
    // A decoding error gives the position and what was expected, never the token it stopped in.
    EXPECT_EQ(decodeMethodCall(R"({"id":"1","password":"hunter2)").Err().Message(),
              "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 30: syntax error "
              "while parsing value - invalid string: missing closing quote");
    EXPECT_EQ(decodeMethodCall(R"({"id" hunter2})").Err().Message(),
              "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 7: syntax error "
              "while parsing object separator - invalid literal; expected ':'");
    // Invalid UTF-8 inside a text is mended as a decoder of the app's side would.
    auto mended = decodeMethodCall("{\"id\":\"a\xff\",\"method\":\"getIsInit\"}");
    ASSERT_TRUE(mended);
    // The stray byte FF becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(mended->id, "a\xef\xbf\xbd");

    TestDelayParams d;
    // decodeJSON returns an error, so false means success here, the reverse of the results tested
    // above. "TIMEOUT" fills the timeout field and the unknown key "other" is ignored.
    EXPECT_FALSE(decodeJSON(json::parse(R"({"proxy-name":"p","TIMEOUT":250,"other":1})"), d));
    EXPECT_EQ(d.ProxyName, "p");
    EXPECT_EQ(d.Timeout, 250);
    // A fraction is refused, not cut to 1, and the message names the struct and the field.
    EXPECT_EQ(decodeJSON(json::parse(R"({"timeout":1.5})"), d).Message(),
              "json: cannot unmarshal number 1.5 into Go struct field TestDelayParams.timeout of type int64");
    SetupParams s;
    EXPECT_FALSE(decodeJSON(json::parse(R"({"selected-map":{"g":"p"}})"), s));
    EXPECT_EQ(s.SelectedMap.at("g"), "p");
}

TEST(Answers, ExactJSON) {
    json err{{"code", "not_implemented"}, {"message", "unknown method: updateDns"}, {"details", nullptr}};
    // An empty id leaves the id key out altogether, while a failed call still writes its result as
    // null.
    EXPECT_EQ(
        *MethodResponse::JSON("", nullptr, &err),
        R"({"result":null,"error":{"code":"not_implemented","message":"unknown method: updateDns","details":null}})");
    // Without an error the error key is absent. "up" stays before "down", so the keys keep the
    // order they were given in and are not sorted.
    EXPECT_EQ(*MethodResponse::JSON("9", json{{"up", 1}, {"down", 2}}, nullptr),
              R"({"id":"9","result":{"up":1,"down":2}})");
    EXPECT_EQ(*MethodResponse::JSON("x", "<&>", nullptr), R"({"id":"x","result":"\u003c\u0026\u003e"})");
    // An answer whose result comes as written text reads as the document form would.
    for (const std::string id : {"", "9", "<\"\xff"}) {
        // The ids are one to be left out, a plain one, and one with <, a quote and an invalid
        // byte, so both writers have to agree on omission, escaping and mending.
        EXPECT_EQ(MethodResponse::JSONWithResultText(id, R"({"up":1,"down":[2]})"),
                  *MethodResponse::JSON(id, json{{"up", 1}, {"down", {2}}}, nullptr));
    }
}

TEST(EventJSON, Encodings) {
    struct tc {
        EventData data;
        // The text is compared byte for byte, so key order and omitted keys count. For a geo
        // status, skipped and error are left out when false or empty, but updating is written even
        // when false. No data and a null tracker pointer both give null.
        std::string want;
    } cases[] = {
        {log::Event{log::LogLevel::kInfo, "a\"b"}, R"({"LogLevel":"info","Payload":"a\"b"})"},
        {Delay{"https://x/", "n", -1}, R"({"url":"https://x/","name":"n","value":-1})"},
        {GeoUpdateStatus{"GEOIP", true, false, ""}, R"({"type":"GEOIP","updating":true})"},
        {GeoUpdateStatus{"ASN", false, true, "e"},
         R"({"type":"ASN","updating":false,"skipped":true,"error":"e"})"},
        {std::string("p"), R"("p")"},
        {std::string(""), R"("")"},
        {std::monostate{}, "null"},
        {statistic::TrackerInfoPtr{}, "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(appendEventJSON(out, c.data));
        EXPECT_EQ(out, c.want);
    }
    std::string text;
    appendJSONText(text, "<&\t\x01\xff\xe2\x80\xa8\xc3\xa9");
    EXPECT_EQ(text, "\\u003c\\u0026\\t\\u0001\\ufffd\\u2028\xc3\xa9");

    std::vector<Message> batch{{"log", log::Event{log::LogLevel::kInfo, "a\"b"}}};
    std::string out;
    ASSERT_TRUE(appendMessageBatchJSON(out, batch));
    EXPECT_EQ(
        out,
        R"({"method":"message","arguments":[{"type":"log","data":{"LogLevel":"info","Payload":"a\"b"}}]})");

    // Data of another kind: the fast encoder declines and the general one writes the same envelope.
    std::vector<Message> other{{"custom", json(42)}};
    // The buffer still holds the first batch's text, and the encoder is meant to start from an
    // empty one.
    out.clear();
    EXPECT_FALSE(appendMessageBatchJSON(out, other));
    EXPECT_EQ(*marshalMessageBatch(other),
              R"({"method":"message","arguments":[{"type":"custom","data":42}]})");
    EXPECT_EQ(
        *marshalMessageBatch(batch),
        R"({"method":"message","arguments":[{"type":"log","data":{"LogLevel":"info","Payload":"a\"b"}}]})");

    std::string t;
    // A time on a whole second is written without a fraction, in UTC with a Z.
    ASSERT_TRUE(appendJSONTime(t, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
    EXPECT_EQ(t, "\"2023-11-14T22:13:20Z\"");
}

TEST(EventJSON, RequestMatchesTheTrackersOwnForm) {
    auto info = std::make_shared<statistic::TrackerInfo>();
    info->UUID = utils::NewUUIDV4();
    // The current time normally has a part below the second, so the comparison covers fractions as
    // well.
    info->Start = std::chrono::system_clock::now();
    info->Chain.push_back("DIRECT");
    info->Rule = "Match";
    info->UploadTotal = 12;
    auto md = std::make_shared<constant::Metadata>();
    md->DstIP = *netip::ParseAddr("192.0.2.7");
    md->DstPort = 443;
    // The angle brackets make the two encoders prove that they escape alike.
    md->Host = "a<b>.example";
    md->DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"ZZ"});
    info->Metadata = md;
    // The filled tracker is followed by a default one, so unset fields, including missing
    // metadata, must also come out the same from the fast encoder and the general one.
    for (const auto& t : {info, std::make_shared<statistic::TrackerInfo>()}) {
        std::string fast;
        ASSERT_TRUE(appendEventJSON(fast, t));
        json general;
        statistic::to_json(general, t);
        EXPECT_EQ(fast, *gofmt::MarshalJSON(general));
    }
    std::string fast;
    ASSERT_TRUE(appendEventJSON(fast, info));
    auto doc = json::parse(fast);
    // Unset values differ by kind: an address gives an empty string, a country list gives null.
    // The port is written as text, the totals as numbers.
    EXPECT_EQ(doc["metadata"]["sourceIP"], "");
    EXPECT_EQ(doc["metadata"]["sourceGeoIP"], nullptr);
    EXPECT_EQ(doc["metadata"]["destinationPort"], "443");
    EXPECT_EQ(doc["upload"], 12);
    // This looks at the raw text because parsing it would turn the escapes back into brackets.
    EXPECT_NE(fast.find("a\\u003cb\\u003e.example"), std::string::npos);
}

// Collects delivered batches.
struct batchSink {
    // Guards batches and at, which the batcher fills while the test waits.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<json>> batches;
    // at[i] is the arrival time of batches[i]; both are pushed under one lock.
    std::vector<std::chrono::steady_clock::time_point> at;

    // The returned function holds a bare pointer to this sink, so the sink must outlive the
    // batcher it is given to. Tests stop the batcher before the sink goes out of scope.
    std::function<void(std::string_view)> deliver() {
        return [this](std::string_view text) {
            // Parsing is done before the lock is taken, which keeps the lock short.
            auto doc = json::parse(text);
            std::lock_guard lock(mu);
            batches.push_back(doc["arguments"].get<std::vector<json>>());
            at.push_back(std::chrono::steady_clock::now());
            cv.notify_all();
        };
    }
    // Returns once at least n batches are in, so there may be more. The limit turns a missing
    // batch into a failed test instead of a hang.
    bool waitFor(size_t n, std::chrono::milliseconds d = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, d, [&] { return batches.size() >= n; });
    }
};

TEST(Batcher, QueuesDropAsTheirPriorityAsks) {
    // With the batcher stopped nothing drains the queues, so the sizes and drops below are exact.
    stopMessageBatcherForTest();
    // "loaded" goes to the high queue, "request" to the low one, and an unknown type to the normal
    // one. Each gets 300 messages and holds 256, so each loses 44.
    for (int i = 0; i < 300; i++) sendMessage("loaded", std::to_string(i));
    for (int i = 0; i < 300; i++) sendMessage("request", statistic::TrackerInfoPtr{});
    for (int i = 0; i < 300; i++) sendMessage("whatever", std::to_string(i));
    auto sizes = queueSizes();
    EXPECT_EQ(sizes[0], 256u);
    EXPECT_EQ(sizes[1], 256u);
    EXPECT_EQ(sizes[2], 256u);
    batchSink sink;
    startMessageBatcher(sink.deliver());
    // Three queues of 256 make 768 messages, which is 24 full batches of 32.
    ASSERT_TRUE(sink.waitFor(24));
    // Stopping first matters because the batches are read below without the lock.
    stopMessageBatcherForTest();
    std::vector<json> all;
    for (auto& b : sink.batches) all.insert(all.end(), b.begin(), b.end());
    ASSERT_EQ(all.size(), 768u);
    // The high queue kept the first 256 and goes first; the normal one kept the newest.
    EXPECT_EQ(all[0]["data"], "0");
    EXPECT_EQ(all[255]["data"], "255");
    EXPECT_EQ(all[256]["type"], "whatever");
    // The normal queue dropped its oldest 44, numbers 0 to 43, so "44" comes first.
    EXPECT_EQ(all[256]["data"], "44");
    // After every 8 normal events a low one gets its turn.
    EXPECT_EQ(all[256 + 8]["type"], "request");
    // Indexes 256 to 263 hold normal messages "44" to "51", 264 the low one, and 265 goes on with
    // "52".
    EXPECT_EQ(all[256 + 9]["type"], "whatever");
    for (auto& b : sink.batches) EXPECT_LE(b.size(), kBatchSize);
}

TEST(Batcher, SendsAtThirtyTwoOrAfterTheDelay) {
    stopMessageBatcherForTest();
    batchSink sink;
    startMessageBatcher(sink.deliver());
    // Taken before the send, so the measured time covers the whole delay. Only a lower bound is
    // checked, as a busy machine can make it longer.
    auto start = std::chrono::steady_clock::now();
    sendMessage("delay", Delay{"u", "one", 5});
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_GE(sink.at[0] - start, 15ms);
    EXPECT_EQ(sink.batches[0].size(), 1u);

    stopMessageBatcherForTest();
    // Queued while the batcher is stopped, so the split does not depend on timing: 32 leave
    // together and the 33rd, named "32", follows alone.
    for (int i = 0; i < 33; i++) sendMessage("delay", Delay{"u", std::to_string(i), i});
    batchSink sink2;
    startMessageBatcher(sink2.deliver());
    ASSERT_TRUE(sink2.waitFor(2));
    stopMessageBatcherForTest();
    EXPECT_EQ(sink2.batches[0].size(), 32u);
    EXPECT_EQ(sink2.batches[1].size(), 1u);
    EXPECT_EQ(sink2.batches[1][0]["data"]["name"], "32");
}

// A burst of messages, most of them sent while the batcher waits out a batch's delay without being
// woken for them: each reaches the app, in the order sent, in batches of at most 32.
TEST(Batcher, MessagesSentWhileItWaitsAllArriveInOrder) {
    stopMessageBatcherForTest();
    batchSink sink;
    startMessageBatcher(sink.deliver());
    constexpr size_t kSent = 100;
    for (size_t i = 0; i < kSent; i++) sendMessage("delay", Delay{"u", std::to_string(i), 1});
    std::vector<json> all;
    {
        std::unique_lock lock(sink.mu);
        // Counts messages, not batches, because how 100 messages are split depends on timing. It
        // is called only from the wait's predicate, where the lock is held.
        auto total = [&] {
            size_t n = 0;
            for (auto& b : sink.batches) n += b.size();
            return n;
        };
        ASSERT_TRUE(sink.cv.wait_for(lock, 10s, [&] { return total() >= kSent; }));
        for (auto& b : sink.batches) {
            EXPECT_LE(b.size(), kBatchSize);
            // Copied under the lock, since the batcher is still running at this point.
            all.insert(all.end(), b.begin(), b.end());
        }
    }
    stopMessageBatcherForTest();
    ASSERT_EQ(all.size(), kSent);
    for (size_t i = 0; i < kSent; i++) EXPECT_EQ(all[i]["data"]["name"], std::to_string(i));
}

TEST(Claims, SecondClaimIsRefusedAndHookClaimsStayApart) {
    // Claims are held by name for the whole process, so each one made here is released again
    // before the test ends.
    EXPECT_TRUE(claimUpdate("provider:a"));
    EXPECT_FALSE(claimUpdate("provider:a"));
    releaseUpdate("provider:a");
    EXPECT_TRUE(claimUpdate("provider:a"));
    releaseUpdate("provider:a");

    // A method's claim is not released by its own update's hook calls.
    EXPECT_TRUE(claimUpdate("geo:ASN"));
    // The hook takes "ASN" and works on the claim "geo:ASN". The method already holds it, so this
    // call gains nothing and the hook's release leaves the claim in place.
    claimGeoUpdateFromHook("ASN");
    releaseGeoUpdateFromHook("ASN");
    EXPECT_FALSE(claimUpdate("geo:ASN"));
    releaseUpdate("geo:ASN");
    // A claim the hook made blocks the method until the hook's end.
    claimGeoUpdateFromHook("MMDB");
    EXPECT_FALSE(claimUpdate("geo:MMDB"));
    releaseGeoUpdateFromHook("MMDB");
    EXPECT_TRUE(claimUpdate("geo:MMDB"));
    releaseUpdate("geo:MMDB");
}

// The read loop over a socket pair, with the peer's end in the test.
class servedPipe {
  public:
    // Starts the read loop on its own thread with one end of the pair and keeps the other as the
    // app's side. The descriptor is captured by value because the array is gone once the
    // constructor returns.
    servedPipe() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        loop_ = std::thread([fd = fds[0]] { serve(NewFdConn(fd)); });
    }
    ~servedPipe() {
        ::shutdown(peer_, SHUT_RDWR);
        // The shutdown must come before this join: it ends the stream the loop is reading, which
        // lets serve return. Without it the join would wait forever.
        loop_.join();
        ::close(peer_);
    }
    void write(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error, which fails the assertion, instead of a SIGPIPE that would end
            // the test process.
            ssize_t n = ::send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    void call(const json& c) { write(frame(c.dump())); }
    // The next frame that is an answer (event batches are skipped).
    std::optional<json> answer() {
        for (;;) {
            char h[4];
            if (!readFull(h, 4)) return std::nullopt;
            // Each byte goes through uint8_t first so that values above 127 are not sign-extended.
            // The top byte is widened to uint32_t because shifting it by 24 as an int could reach
            // the sign bit.
            uint32_t n =
                uint8_t(h[0]) | uint8_t(h[1]) << 8 | uint8_t(h[2]) << 16 | uint32_t(uint8_t(h[3])) << 24;
            std::string p(n, '\0');
            if (!readFull(p.data(), n)) return std::nullopt;
            auto doc = json::parse(p);
            // An answer has no "method" key and so gives the empty default; an event batch has
            // "message".
            if (doc.value("method", "") == "message") continue;
            return doc;
        }
    }

  private:
    bool readFull(char* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(peer_, p + got, n - got, 0);
            // Zero is the end of the stream and a negative value an error. Either way answer()
            // gives nothing, even if part of a frame had arrived.
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    int peer_ = -1;
    std::thread loop_;
};

TEST(Dispatch, AnswersErrorsAndSurvivesPanics) {
    initMethodTable();
    EXPECT_EQ(methodCount(), 30u);
    // The method table outlives the test body, so the extra methods are added once per process
    // even if the test is repeated.
    static bool registered = false;
    if (!registered) {
        registered = true;
        // The co_return after the throw makes this a coroutine, so the exception travels through
        // the task. Without it the lambda would be a plain function that throws when called.
        registerMethod("testPanic", [](const MethodCall&, const MethodResponse&) -> Task<void> {
            throw std::runtime_error("boom");
            co_return;
        });
        registerMethod("testAsyncPanic", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                           // The handler itself finishes without answering. The failure happens in
                           // the work given to safeGo, which holds the response and so can still
                           // answer under the call's id.
                           safeGo(resp, []() -> Task<void> {
                               throw std::runtime_error("late boom");
                               co_return;
                           });
                           co_return;
                       }));
    }
    servedPipe pipe;
    struct tc {
        // Method names, unlike the keys of a call, are case-sensitive: "GetIsInit" is unknown.
        // stopLog takes no arguments and ignores the ones sent, and the last case has no id, so
        // its answer has none either.
        json call;
        // Two kinds of refusal appear. Arguments that do not decode, such as the mode "rules",
        // give an error object. A call that is well formed but comes too early, such as the mode
        // "Rule" before any config is applied, gives a text as its result.
        json want;
    } cases[] = {
        {{{"id", "1"}, {"method", "updateDns"}},
         {{"id", "1"},
          {"result", nullptr},
          {"error",
           {{"code", "not_implemented"}, {"message", "unknown method: updateDns"}, {"details", nullptr}}}}},
        {{{"id", "2"}, {"method", "GetIsInit"}},
         {{"id", "2"},
          {"result", nullptr},
          {"error",
           {{"code", "not_implemented"}, {"message", "unknown method: GetIsInit"}, {"details", nullptr}}}}},
        {{{"id", "3"}, {"method", "getTraffic"}},
         {{"id", "3"},
          {"result", nullptr},
          {"error",
           {{"code", "invalid_arguments"},
            {"message", "invalid arguments for getTraffic: missing arguments"},
            {"details", nullptr}}}}},
        {{{"id", "4"}, {"method", "getTraffic"}, {"arguments", "yes"}},
         {{"id", "4"},
          {"result", nullptr},
          {"error",
           {{"code", "invalid_arguments"},
            {"message",
             "invalid arguments for getTraffic: json: cannot unmarshal string into Go value of type bool"},
            {"details", nullptr}}}}},
        {{{"id", "5"}, {"method", "testPanic"}},
         {{"id", "5"},
          {"result", nullptr},
          {"error",
           {{"code", "internal_error"}, {"message", "internal panic: boom"}, {"details", nullptr}}}}},
        {{{"id", "6"}, {"method", "testAsyncPanic"}},
         {{"id", "6"},
          {"result", nullptr},
          {"error",
           {{"code", "internal_error"}, {"message", "internal panic: late boom"}, {"details", nullptr}}}}},
        {{{"id", "7"}, {"method", "stopLog"}, {"arguments", {1, 2}}}, {{"id", "7"}, {"result", true}}},
        {{{"id", "8"}, {"method", "setupConfig"}, {"arguments", nullptr}},
         {{"id", "8"},
          {"result", nullptr},
          {"error",
           {{"code", "invalid_arguments"},
            {"message", "invalid arguments for setupConfig: missing arguments"},
            {"details", nullptr}}}}},
        {{{"id", "9"}, {"method", "clearEffect"}, {"arguments", 0}},
         {{"id", "9"}, {"result", "not initialized"}}},
        {{{"id", "10"}, {"method", "updateConfig"}, {"arguments", {{"mode", "rules"}}}},
         {{"id", "10"},
          {"result", nullptr},
          {"error",
           {{"code", "invalid_arguments"},
            {"message", "invalid arguments for updateConfig: mode: invalid value \"rules\""},
            {"details", nullptr}}}}},
        {{{"id", "11"}, {"method", "updateConfig"}, {"arguments", {{"mode", "Rule"}}}},
         {{"id", "11"}, {"result", "config is not applied"}}},
        {{{"method", "getIsInit"}}, {{"result", false}}},
    };
    // Each answer is read before the next call is sent, so it pairs with its call even when there
    // is no id.
    for (const auto& c : cases) {
        pipe.call(c.call);
        auto a = pipe.answer();
        ASSERT_TRUE(a) << c.call.dump();
        EXPECT_EQ(*a, c.want) << c.call.dump();
    }
    // A frame that is not a call gets no answer, and the loop goes on.
    pipe.write(frame("not json"));
    pipe.write(frame(""));
    pipe.call({{"id", "after"}, {"method", "getIsInit"}});
    // Had an answer to either bad frame arrived first, its id would not be "after".
    auto a = pipe.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["id"], "after");
}

TEST(Dispatch, ConcurrentCallsAreBounded) {
    initMethodTable();
    // Static because the registered handler captures nothing and stays in the table after the test
    // body ends.
    static std::atomic<int> running{0}, peak{0};
    static std::atomic<bool> release{false};
    static bool registered = false;
    if (!registered) {
        registered = true;
        registerMethod("testHold", withoutArguments([](const MethodResponse& resp) -> Task<void> {
                           int now = ++running;
                           int p = peak.load();
                           // Raises peak to now unless it is already as high. A failed exchange
                           // reloads p: with now at 5 and p at 3, if another call stores 6 first,
                           // p becomes 6 and the loop stops.
                           while (now > p && !peak.compare_exchange_weak(p, now)) {
                           }
                           while (!release.load()) co_await runtime::Sleep(2ms);
                           // Lowered before answering, so once all answers are in, the count is
                           // back at zero.
                           --running;
                           resp.success(true);
                       }));
    }
    servedPipe pipe;
    // The 100 calls above the bound have to wait until earlier ones finish.
    constexpr int kCalls = kMaxConcurrentCalls + 100;
    // Writing has its own thread because a send can block when the socket's buffer is full, and
    // this thread must stay free to set release and read the answers.
    std::thread writer([&] {
        for (int i = 0; i < kCalls; i++) pipe.call({{"id", std::to_string(i)}, {"method", "testHold"}});
    });
    // Wait until the bound is reached, then let them finish.
    for (int i = 0; i < 15000 && running.load() < kMaxConcurrentCalls; i++) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(running.load(), kMaxConcurrentCalls);
    // Calls that start after this no longer wait, so the remaining ones run straight through.
    release = true;
    int answered = 0;
    // Only the number of answers is checked, since concurrent calls may finish in any order.
    while (answered < kCalls) {
        ASSERT_TRUE(pipe.answer());
        answered++;
    }
    writer.join();
    // Checked at the end so that it also covers the calls let in after the release.
    EXPECT_EQ(peak.load(), kMaxConcurrentCalls);
}

}  // namespace
}  // namespace core::driver
