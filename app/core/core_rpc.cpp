/*
 * Sends calls to the core over a transport binding and matches the answers to their callers by id.
 * A call is entered in `pending_` before it is sent and leaves it through its answer, a time-out,
 * a transport failure or close(). Incoming frames are read in place or, when large, on a worker,
 * and `inbound_` keeps their dispatch in order of arrival, with transport events queued behind
 * frames still being read. Workers touch just their own entry and copies, so the client's state
 * has no lock and relies on the binding delivering frames and events on the application's thread.
 */
#include "app/core/core_rpc.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/log.h"
#include "app/common/timeout.h"
#include "app/enum/errors.h"

namespace app::core {

using common::commonPrint;
using common::TimeoutError;
using enums::FormatError;
using enums::LogLevel;

namespace {

// A missing id and a null id both give nullopt, while an id of another type, such as 7 instead of
// "7", makes the whole frame unreadable.
std::optional<std::string> ReadId(const Json& j) {
    auto it = j.find("id");
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw FormatError("\"id\" is not a text");
    return it->get<std::string>();
}

// Counts what a serializer writes.
struct CountingOutput : nlohmann::detail::output_adapter_protocol<char> {
    std::size_t count = 0;
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
};

Duration Shorter(Duration a, Duration b) { return a < b ? a : b; }

// A text is taken as it stands, because dump() would put quotes around it; other values, null
// included, appear as JSON.
std::string DetailsText(const Json& details) {
    return details.is_string() ? details.get<std::string>() : details.dump();
}

// Waits for `d` to end either way, without raising its error.
Deferred<void> Settled(const Deferred<std::optional<Json>>& d, Deferred<void> also = {}) {
    // The caller has to look at its handle afterwards, since `out` does not tell which of the two
    // ended. Both callbacks may run, so this relies on a second complete() being harmless. Left at
    // its default, `also` does not end and the wait is for `d` alone.
    Deferred<void> out;
    d.onDone([out]() mutable { out.complete(); });
    also.onDone([out]() mutable { out.complete(); });
    return out;
}

}  // namespace

Json CoreMethodCall::toJson() const {
    Json j = Json::object();
    if (id) j["id"] = *id;
    j["method"] = std::string(enums::NameOf(method));
    j["arguments"] = arguments;
    return j;
}

// Has to give the same keys in the same order as toJson(). The id is escaped through dump(), but
// the method name is written as it is, so wire names must need no escaping.
std::string CoreMethodCall::toJsonText() const {
    std::string out = "{";
    if (id) out += "\"id\":" + Json(*id).dump() + ",";
    out += "\"method\":\"";
    out += enums::NameOf(method);
    out += "\",\"arguments\":";
    // Measured first, then written straight after the head: a large call is held once, not
    // dumped apart and copied, nor grown through reallocations.
    auto counter = std::make_shared<CountingOutput>();
    // Both passes must use the same dump settings, or the count would not fit what is written. For
    // arguments of `true` it counts 4 bytes, and the reserve adds 1 for the closing brace.
    nlohmann::detail::serializer<Json>(counter, ' ').dump(arguments, false, false, 0);
    out.reserve(out.size() + counter->count + 1);
    nlohmann::detail::serializer<Json>(nlohmann::detail::output_adapter<char>(out), ' ')
        .dump(arguments, false, false, 0);
    out += '}';
    return out;
}

// Takes the document by value so that the arguments can be moved out instead of copied. The method
// is required and must be a known name; a missing "arguments" leaves the field at its default.
CoreMethodCall CoreMethodCall::fromJson(Json j) {
    CoreMethodCall c;
    c.id = ReadId(j);
    auto m = j.find("method");
    if (m == j.end() || !m->is_string()) throw FormatError("\"method\" is not a text");
    auto method = enums::FromWire<CoreMethod>(m->get<std::string>());
    if (!method) throw FormatError("unknown core method: " + m->get<std::string>());
    c.method = *method;
    if (auto a = j.find("arguments"); a != j.end()) c.arguments = std::move(*a);
    return c;
}

Json CoreMethodError::toJson() const {
    return Json{{"code", code}, {"message", message}, {"details", details}};
}

// Code and message must be texts, otherwise this throws; details may be of any type and stay null
// when absent.
CoreMethodError CoreMethodError::fromJson(const Json& j) {
    auto code = j.find("code");
    auto message = j.find("message");
    if (code == j.end() || !code->is_string()) throw FormatError("error \"code\" is not a text");
    if (message == j.end() || !message->is_string()) throw FormatError("error \"message\" is not a text");
    CoreMethodError e{code->get<std::string>(), message->get<std::string>(), nullptr};
    if (auto d = j.find("details"); d != j.end()) e.details = *d;
    return e;
}

Json CoreMethodResponse::toJson() const {
    Json j = Json::object();
    if (id) j["id"] = *id;
    j["result"] = result;
    if (error) j["error"] = error->toJson();
    return j;
}

CoreMethodResponse CoreMethodResponse::fromJson(Json j) {
    CoreMethodResponse r;
    r.id = ReadId(j);
    if (auto res = j.find("result"); res != j.end()) r.result = std::move(*res);
    // An "error" that is no object, such as null, counts as no error, so
    // {"id":"1","result":5,"error":null} is a success.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) r.error = CoreMethodError::fromJson(*e);
    return r;
}

CoreMethodException::CoreMethodException(std::string code, std::string message, Json details)
    : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {
    // Built from the members, because the parameters of the same names have already been moved
    // from.
    text_ = "CoreMethodException(" + code_ + ", " + message_ + ", " + DetailsText(details_) + ")";
}

// Rethrowing is how the type behind the pointer is found, so `error` must not be null. Time-outs
// and an unavailable core rank as debug; other failures are warnings.
LogLevel coreFailureLogLevel(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return LogLevel::debug;
    } catch (const CoreMethodException& e) {
        return e.isCoreUnavailable() ? LogLevel::debug : LogLevel::warning;
    } catch (...) {
        return LogLevel::warning;
    }
}

std::shared_ptr<CoreRpcClient> CoreRpcClient::create(desktop::DesktopCoreTransportBinding& binding,
                                                     EventSink events, common::Clock& clock) {
    // The client hands out shared and weak pointers to itself, which works only for an object that
    // a shared pointer owns.
    return std::shared_ptr<CoreRpcClient>(new CoreRpcClient(binding, std::move(events), clock));
}

CoreRpcClient::CoreRpcClient(desktop::DesktopCoreTransportBinding& binding, EventSink events,
                             common::Clock& clock)
    : binding_(binding), events_(std::move(events)), clock_(clock), idle_(clock) {
    // The listeners hold a bare `this`, so they must be cancelled before the client goes: close()
    // or the destructor does that. An error of the frame stream is just logged here; pending calls
    // are failed by the transport's events.
    frameSubscription_ =
        binding_.frames().listen([this](const std::string_view& f) { _handleFrame(f); },
                                 [](std::exception_ptr e) {
                                     std::string text = "unknown error";
                                     try {
                                         std::rethrow_exception(e);
                                     } catch (const std::exception& x) {
                                         text = x.what();
                                     } catch (...) {
                                     }
                                     commonPrint.log("Transport data stream error: " + text, LogLevel::debug);
                                 });
    eventSubscription_ = binding_.events().listen(
        [this](const desktop::DesktopTransportEvent& e) { _onTransportEvent(e); });
}

// Each running call holds a shared pointer to the client, so this cannot run while one is under
// way. After close() both subscriptions are empty and nothing is cancelled twice.
CoreRpcClient::~CoreRpcClient() {
    if (frameSubscription_) binding_.frames().cancel(*frameSubscription_);
    if (eventSubscription_) binding_.events().cancel(*eventSubscription_);
}

Deferred<std::optional<Json>> CoreRpcClient::invoke(CoreMethod method, Json arguments,
                                                    std::optional<Duration> timeout) {
    return common::Start(_invoke(shared_from_this(), method, std::move(arguments),
                                 timeout.value_or(kDefaultTimeout), nullptr, nullptr));
}

Deferred<ReadAnswer> CoreRpcClient::invokeReading(CoreMethod method, ResultReader reader, Json arguments,
                                                  std::optional<Duration> timeout) {
    // The slot is shared with the pending entry: _handleResponse puts the typed value there before
    // it completes the call, so the callback below finds it filled. When it is empty, the answer
    // was parsed or the call timed out, and the call's own result is passed on.
    auto read = std::make_shared<std::any>();
    auto call = common::Start(_invoke(shared_from_this(), method, std::move(arguments),
                                      timeout.value_or(kDefaultTimeout), reader, read));
    Deferred<ReadAnswer> out;
    call.onDone([call, read, out]() mutable {
        if (auto e = call.error()) {
            out.fail(e);
            return;
        }
        ReadAnswer answer;
        if (read->has_value()) {
            answer.read = std::move(*read);
        } else {
            answer.result = call.get();
        }
        out.complete(std::move(answer));
    });
    return out;
}

QCoro::Task<std::optional<Json>> CoreRpcClient::_invoke(std::shared_ptr<CoreRpcClient> self,
                                                        CoreMethod method, Json arguments, Duration timeout,
                                                        ResultReader reader, std::shared_ptr<std::any> read) {
    if (self->closeOperation_)
        throw CoreMethodException("transport_disconnected", "Core RPC client is closed");
    const std::string id = std::to_string(++self->calls_);
    Handle handle;
    // Registered before the connection is awaited, so that a disconnection or close() can fail the
    // call during that wait as well.
    self->pending_[id] = Pending{handle, reader, std::move(read)};
    // One stopwatch spans connecting, sending and waiting, so the time-out covers the whole call
    // and not each stage.
    const common::Stopwatch call(self->clock_);
    const std::string name(enums::NameOf(method));
    const std::string timedOut = "Core method " + name + " timed out";
    try {
        // A connection first, unless the call is failed meanwhile.
        auto connected = self->binding_.waitUntilConnected(Shorter(kConnectTimeout, timeout));
        Deferred<void> connectedOrDone;
        connected.onDone([connectedOrDone]() mutable { connectedOrDone.complete(); });
        co_await Settled(handle, connectedOrDone);
        // The handle comes first: a call failed meanwhile reports that error. Otherwise get() on
        // the next line raises the connection's own failure, if it had one.
        if (handle.done()) co_return handle.get();
        connected.get();

        // With a time-out of 30 s and 4 s spent connecting, sending may take 26 s. Less than a
        // microsecond counts as nothing left.
        const Duration remaining = timeout - call.elapsed();
        if (remaining < std::chrono::microseconds(1)) throw TimeoutError(timedOut);
        // Made and handed over before the wait: the text is not held across it.
        Deferred<void> sending;
        {
            std::string text = CoreMethodCall{id, method, std::move(arguments)}.toJsonText();
            sending = self->binding_.send(std::move(text));
        }
        co_await common::WithTimeout(sending, self->clock_, remaining, timedOut);
        // Awaited here rather than passed on, so that a time-out raised while waiting for the
        // answer reaches the handlers below. An answer that came before the sending ended is not
        // lost, since `handle` keeps it.
        co_return co_await _awaitResponse(self, handle, call, timeout, name);
    } catch (const TimeoutError&) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(call.elapsed()).count();
        commonPrint.log(timedOut + " after " + std::to_string(ms) + "ms", LogLevel::warning);
        // With the entry gone, an answer that arrives later matches no call and is dropped. The
        // caller gets nullopt, not an exception.
        self->_removePending(id, handle);
        co_return std::nullopt;
    } catch (const CoreMethodException&) {
        // An error that came through the handle has already taken its entry out, hence the lookup
        // first. The exception goes on unchanged, while other kinds are wrapped as
        // "transport_error" below.
        if (auto it = self->pending_.find(id); it != self->pending_.end()) self->pending_.erase(it);
        throw;
    } catch (const std::exception& e) {
        self->_removePending(id, handle);
        throw CoreMethodException("transport_error", "Unable to send " + name + " to Core", e.what());
    }
}

QCoro::Task<std::optional<Json>> CoreRpcClient::_awaitResponse(std::shared_ptr<CoreRpcClient> self,
                                                               Handle handle, common::Stopwatch call,
                                                               Duration timeout, std::string name) {
    // Answers to other calls can extend the wait, and this cap ends it even if they keep coming.
    const Duration cap = Shorter(3 * timeout, timeout + kGrace);
    for (;;) {
        // Counts from the last answer received or from the start of this call, whichever is later.
        // With a 30 s time-out and another call's answer at 20 s, the timer wakes at 30 s, finds
        // 10 s of idle time and waits 20 s more, if the cap allows. An idle time from before the
        // call does not shorten it.
        const Duration idleLeft = timeout - std::min(self->idle_.elapsed(), call.elapsed());
        const Duration capLeft = cap - call.elapsed();
        const Duration left = std::min(idleLeft, capLeft);
        if (left < std::chrono::microseconds(1)) throw TimeoutError("Core method " + name + " timed out");
        Deferred<void> woken;
        const auto timer = self->clock_.schedule(left, [woken]() mutable { woken.complete(); });
        co_await Settled(handle, woken);
        // After an answer the timer may still be scheduled, and each round sets a new one. The
        // handle is then checked before the limits, so an answer wins over a time-out due at the
        // same moment.
        self->clock_.cancel(timer);
        if (handle.done()) co_return handle.get();
    }
}

// One frame read (the exact JSON object, then a call or an answer), or why it could not be. Touches
// nothing but `in`, so a worker may run it.
struct CoreRpcClient::Inbound {
    // Set on the application's thread, not by the worker, so the queue can test it without a lock.
    bool ready = false;
    std::optional<CoreMethodCall> call;
    std::optional<CoreMethodResponse> response;
    std::optional<std::string> failure;
    std::optional<desktop::DesktopTransportEvent> event;
};

// {"id": <text>, "result": <value>} with the id first, as the core writes an answer, for a call
// with a reader: read without a document. False for any other frame, which is then parsed.
bool CoreRpcClient::_readAnswer(std::string_view frame, Inbound& in, const Readers& readers) {
    if (readers.empty()) return false;
    try {
        common::JsonCursor cursor(frame);
        std::string key, id;
        bool first = true;
        cursor.expect('{');
        // So {"id":"7","result":1} is read here, while the same keys in the other order go to the
        // parser.
        if (!cursor.nextKey(key, first) || key != "id" || cursor.peek() != '"') return false;
        cursor.readString(id);
        const auto reader = readers.find(id);
        if (reader == readers.end()) return false;
        if (!cursor.nextKey(key, first) || key != "result") return false;
        std::any read = reader->second(cursor);
        // A further key, such as "error", sends the frame to the parser even though the value has
        // been read. `in` is filled after this check and the end check, so a refusal leaves
        // nothing behind in it.
        if (cursor.nextKey(key, first)) return false;
        cursor.expectEnd();
        in.response.emplace();
        in.response->id = std::move(id);
        in.response->read = std::move(read);
        return true;
    } catch (const std::exception&) {
        // NotPlain, or anything else the reader met: the general path decides.
        return false;
    }
}

void CoreRpcClient::_readFrame(std::string_view frame, Inbound& in, const Readers& readers) {
    if (_readAnswer(frame, in, readers)) return;
    try {
        Json doc = common::ParseJson(frame);
        if (!doc.is_object()) throw FormatError("Core transport data is not an object");
        // The presence of "method" alone makes a frame a call from the core; any other object is
        // taken as an answer.
        if (doc.contains("method")) {
            in.call = CoreMethodCall::fromJson(std::move(doc));
        } else {
            in.response = CoreMethodResponse::fromJson(std::move(doc));
        }
    } catch (const std::exception& e) {
        in.call.reset();
        in.response.reset();
        in.failure = e.what();
    }
}

void CoreRpcClient::_handleFrame(std::string_view frame) {
    auto in = std::make_shared<Inbound>();
    QCoreApplication* loop = QCoreApplication::instance();
    Readers readers;
    // Copied on arrival because a worker must not look into `pending_`. Calls without a reader are
    // left out, which sends their answers to the parser.
    for (const auto& [id, pending] : pending_) {
        if (pending.reader) readers.emplace(id, pending.reader);
    }
    if (frame.size() < kBackgroundReadBytes || !loop) {
        _readFrame(frame, *in, readers);
        in->ready = true;
        // A small frame that arrives while a large one is being read waits its turn, although it
        // is ready first.
        if (inbound_.empty()) {
            _dispatch(*in);
        } else {
            inbound_.push_back(std::move(in));
        }
        return;
    }
    // Queued before the worker starts, so the frame holds its place in the order however long the
    // reading takes.
    inbound_.push_back(in);
    // The worker owns its copy of the bytes and the entry until it posts the entry back.
    std::weak_ptr<CoreRpcClient> self = weak_from_this();
    QThreadPool::globalInstance()->start([self, in, loop, readers = std::move(readers), text = std::string(frame)]() mutable {
        _readFrame(text, *in, readers);
        // Swapping with an empty string gives the memory back at once; clear() would keep the
        // capacity until the closure dies.
        std::string().swap(text);
        QMetaObject::invokeMethod(
            loop,
            [self, in] {
                in->ready = true;
                // The client may be gone by now, hence the weak pointer. After close() the queue
                // is empty and this entry is not dispatched.
                if (auto client = self.lock()) client->_drainInbound();
            },
            Qt::QueuedConnection);
    });
}

void CoreRpcClient::_drainInbound() {
    // Stops at the first entry still being read, even if later ones are ready. Each entry is taken
    // out before it is dispatched, because completing a call can run code that closes the client
    // and clears the queue.
    while (!inbound_.empty() && inbound_.front()->ready) {
        const std::shared_ptr<Inbound> in = std::move(inbound_.front());
        inbound_.pop_front();
        _dispatch(*in);
    }
}

void CoreRpcClient::_dispatch(Inbound& in) {
    if (in.failure) {
        commonPrint.log("Failed to parse transport data: " + *in.failure, LogLevel::error);
    } else if (in.call) {
        _handleMethodCall(*in.call);
    } else if (in.response) {
        _handleResponse(std::move(*in.response));
    } else if (in.event) {
        _handleTransportEvent(*in.event);
    }
}

void CoreRpcClient::_handleResponse(CoreMethodResponse&& response) {
    // Done before the id is looked at, so an answer that is late or has no id also extends the
    // calls still waiting. Messages from the core do not.
    idle_.restart();
    if (!response.id) return;
    auto it = pending_.find(*response.id);
    if (it == pending_.end()) return;
    // Taken out of the map before it is completed: the caller may resume at once and start another
    // call or close the client, which changes `pending_`.
    Pending pending = std::move(it->second);
    pending_.erase(it);
    Handle& handle = pending.handle;
    if (handle.done()) return;
    if (response.error) {
        handle.fail(std::make_exception_ptr(
            CoreMethodException(response.error->code, response.error->message, response.error->details)));
    } else {
        // The slot must be filled before complete(), which may run the callback that reads it.
        // Calls made through invoke() have no slot.
        if (response.read.has_value() && pending.read) *pending.read = std::move(response.read);
        handle.complete(std::move(response.result));
    }
}

void CoreRpcClient::_handleMethodCall(const CoreMethodCall& call) {
    if (call.method != CoreMethod::message) {
        commonPrint.log("Unknown core callback method: " + std::string(enums::NameOf(call.method)),
                        LogLevel::warning);
        return;
    }
    if (!events_ || call.arguments.is_null()) return;
    // A value that is no list is a batch of itself; the sink reads what is no event as nothing.
    if (!call.arguments.is_array()) {
        events_(call.arguments);
        return;
    }
    // The events go to the sink one by one in list order, so an empty list gives none.
    for (const Json& event : call.arguments) events_(event);
}

void CoreRpcClient::_onTransportEvent(const desktop::DesktopTransportEvent& event) {
    // Behind the frames still being read: an answer that came before a disconnection still counts.
    if (!inbound_.empty()) {
        auto in = std::make_shared<Inbound>();
        in->event = event;
        in->ready = true;
        inbound_.push_back(std::move(in));
        return;
    }
    _handleTransportEvent(event);
}

// Only a disconnection and a failure end the pending calls; other transport events change nothing
// here.
void CoreRpcClient::_handleTransportEvent(const desktop::DesktopTransportEvent& event) {
    if (std::holds_alternative<desktop::TransportDisconnected>(event)) {
        _failPending(CoreMethodException("transport_disconnected", "Core transport disconnected"));
    } else if (const auto* f = std::get_if<desktop::TransportFailed>(&event)) {
        _failPending(CoreMethodException("transport_error", "Core transport failed", f->text()));
    }
}

void CoreRpcClient::_failPending(const CoreMethodException& e) {
    // The map is emptied before any handle fails, so calls started by a resumed caller go into a
    // new map and are not failed with the old ones. A moved-from map has no promised content,
    // hence the clear().
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) p.handle.fail(std::make_exception_ptr(e));
}

// Does nothing if the entry has already left the map. Otherwise it goes first, and its handle is
// completed with nullopt if it is the caller's own.
void CoreRpcClient::_removePending(const std::string& id, const Handle& handle) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Handle removed = it->second.handle;
    pending_.erase(it);
    if (removed == handle) removed.complete(std::nullopt);
}

Deferred<void> CoreRpcClient::close() {
    if (!closeOperation_) {
        // Set before the pending calls fail, so that a caller who tries again at once is refused
        // by _invoke. Later calls of close() skip the work and return this same Deferred.
        closeOperation_ = Deferred<void>::ready();
        _failPending(CoreMethodException("transport_disconnected", "Core RPC client is closed"));
        // Drops frames not yet dispatched; a worker still reading one posts its entry back to no
        // effect.
        inbound_.clear();
        if (frameSubscription_) binding_.frames().cancel(*frameSubscription_);
        if (eventSubscription_) binding_.events().cancel(*eventSubscription_);
        frameSubscription_.reset();
        eventSubscription_.reset();
    }
    return *closeOperation_;
}

}  // namespace app::core
