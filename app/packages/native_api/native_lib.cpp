/*
 * Loads the native library at run time, checks its content hash and turns its reply callbacks into
 * futures, stream handlers and blocking calls. An asynchronous call passes the library a
 * heap-allocated receiver; PostReply copies each answer on the library's thread and posts it to
 * the event loop, where the receiver completes a promise or runs a handler and is deleted after
 * the last answer. Byte-list stream items also count against a budget shared by the process, which
 * holds back a fast sender. Blocking calls skip the event loop and wait on a condition variable.
 * Other calls are refused until init has completed.
 */
#include "app/packages/native_api/native_lib.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPromise>
#include <QThread>

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/enum/errors.h"
#include "app/packages/native_api/abi_codec.h"
#include "app/packages/native_api/native_api_abi.h"

namespace app::native_api {

std::int32_t NativeContentHash() { return ZV_NATIVE_API_HASH; }

namespace {

// An item error is not final: the stream goes on after it, and the receiver must stay alive.
bool IsFinal(std::int32_t kind) {
    return kind == ZV_NATIVE_RESULT || kind == ZV_NATIVE_ERROR || kind == ZV_NATIVE_END;
}

// Where an answer goes; deleted after its last answer.
struct Receiver {
    virtual ~Receiver() = default;
    // Runs on the application's thread, or on the replying thread when there is no application
    // object.
    virtual void onReply(std::int32_t kind, const QByteArray& data) = 0;
    // Set for streams whose items are length-prefixed byte lists. It must be set before the
    // library is called, since the first reply may come from within that call.
    bool byteLists = false;
};

// The bytes of byte-list stream items posted to the event loop and not yet handed over. A library
// thread posting past the budget waits for the loop, so that a peer flooding the pipe is held back
// by its socket rather than by the app's memory; one item larger than the budget passes alone.
class ItemBudget {
  public:
    static ItemBudget& instance() {
        // Allocated once and not deleted, so a token released late, while the process is ending,
        // still finds its mutex.
        static ItemBudget* budget = new ItemBudget;
        return *budget;
    }

    // Counts the item until the returned token goes, with the event that carries it (delivered or
    // discarded with the loop).
    std::shared_ptr<void> take(std::size_t bytes, bool mayWait) {
        std::unique_lock lock(mu_);
        // With nothing pending, an item of any size passes, otherwise one larger than the budget
        // would wait forever. With 10 bytes pending, an item 5 bytes short of the budget waits
        // until at most 5 are left.
        if (mayWait && pending_ > 0 && pending_ + bytes > NativeLib::kItemBudgetBytes) {
            ++stalls_;
            changed_.notify_all();
            changed_.wait(lock,
                          [&] { return pending_ == 0 || pending_ + bytes <= NativeLib::kItemBudgetBytes; });
        }
        // Added only after the wait, so a waiting item is not part of the total. A caller that may
        // not wait can push the total past the budget.
        pending_ += bytes;
        // A shared_ptr to null still runs its deleter when the last copy goes, so the token needs
        // no object. The deleter takes mu_, so a token must not be released by a thread that
        // already holds it.
        return std::shared_ptr<void>(nullptr, [this, bytes](void*) {
            std::lock_guard released(mu_);
            pending_ -= bytes;
            changed_.notify_all();
        });
    }
    std::size_t pending() {
        std::lock_guard lock(mu_);
        return pending_;
    }
    bool waitForStall(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        // The stall count only grows, so after the first stall in the process this returns true at
        // once.
        return changed_.wait_for(lock, limit, [&] { return stalls_ > 0; });
    }

  private:
    std::mutex mu_;  // guards the rest
    std::condition_variable changed_;
    std::size_t pending_ = 0;
    std::uint64_t stalls_ = 0;
};

// Called on a library thread: the answer is copied and posted to the event loop, in order.
void PostReply(void* context, std::int32_t kind, const std::uint8_t* data, std::uint32_t length) {
    auto* receiver = static_cast<Receiver*>(context);
    QByteArray bytes;
    if (kind == ZV_NATIVE_ITEM && receiver->byteLists) {
        try {
            // Takes off the list's own length, so handlers see only the content: 01 00 00 00 00
            // becomes the single byte 00. end() rejects bytes after the list.
            AbiReader r(data, length, "stream item");
            std::string_view list = r.bytes();
            r.end();
            bytes = QByteArray(list.data(), static_cast<qsizetype>(list.size()));
        } catch (const AbiError& e) {
            // A malformed item becomes an item error, so the stream continues. Since the kind
            // changes before the budget check below, the error is neither counted nor delayed.
            kind = ZV_NATIVE_ITEM_ERROR;
            bytes = QByteArray(e.what());
        }
    } else {
        bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    }
    QCoreApplication* app = QCoreApplication::instance();
    std::shared_ptr<void> counted;
    if (app && kind == ZV_NATIVE_ITEM && receiver->byteLists) {
        // The loop's own thread must not wait for itself.
        counted = ItemBudget::instance().take(static_cast<std::size_t>(bytes.size()),
                                              QThread::currentThread() != app->thread());
    }
    // The event owns the bytes and the budget token, so the count drops when the event is
    // destroyed, after the handler has run. The receiver is deleted here only, after the single
    // final answer.
    auto deliver = [receiver, kind, bytes = std::move(bytes), counted = std::move(counted)] {
        receiver->onReply(kind, bytes);
        if (IsFinal(kind)) delete receiver;
    };
    if (app) {
        // Queued even when the reply arrives on the loop's own thread, so handlers do not run
        // inside the call that started them, and answers posted by one thread keep their order.
        QMetaObject::invokeMethod(app, std::move(deliver), Qt::QueuedConnection);
    } else {
        deliver();
    }
}

struct CallReceiver : Receiver {
    QPromise<QByteArray> promise;
    void onReply(std::int32_t kind, const QByteArray& data) override {
        if (kind == ZV_NATIVE_RESULT) {
            promise.addResult(data);
        } else if (kind == ZV_NATIVE_ERROR) {
            promise.setException(std::make_exception_ptr(NativeError(data.toStdString())));
        }
        // Needed after an exception as well as after a result; without it the future would not
        // finish and its waiters would hang.
        if (IsFinal(kind)) promise.finish();
    }
};

struct StreamReceiver : Receiver {
    StreamHandlers handlers;
    void onReply(std::int32_t kind, const QByteArray& data) override {
        switch (kind) {
            case ZV_NATIVE_ITEM:
                if (handlers.item) handlers.item(data);
                break;
            case ZV_NATIVE_ITEM_ERROR:
            case ZV_NATIVE_ERROR:
                if (handlers.error) handlers.error(data.toStdString());
                // A stream refused at its start gets no end reply, so the error also triggers
                // done. Callers can rely on done to release what they hold.
                if (kind == ZV_NATIVE_ERROR && handlers.done) handlers.done();
                break;
            case ZV_NATIVE_END:
                if (handlers.done) handlers.done();
                break;
        }
    }
};

// Answers straight to a waiting worker thread.
struct BlockingReceiver {
    std::mutex mu;  // guards the rest
    std::condition_variable done;
    std::optional<QByteArray> result;
    std::optional<std::string> error;
};
void BlockingReply(void* context, std::int32_t kind, const std::uint8_t* data, std::uint32_t length) {
    auto* r = static_cast<BlockingReceiver*>(context);
    std::lock_guard lock(r->mu);
    if (kind == ZV_NATIVE_RESULT) {
        // Any kind but a result counts as the error, which suits functions that answer once but
        // not streams.
        r->result = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    } else {
        r->error = std::string(reinterpret_cast<const char*>(data), length);
    }
    // Notified with the mutex still held: the receiver lives on the waiter's stack and may be gone
    // as soon as the waiter can take the lock, so a later notify could touch a destroyed condition
    // variable.
    r->done.notify_all();
}

template <class T>
QFuture<T> Failed(std::exception_ptr e) {
    // A future that is already finished with the exception, so callers meet early failures in the
    // same place as errors from the library.
    QPromise<T> p;
    p.start();
    p.setException(e);
    p.finish();
    return p.future();
}

// The folder of the module that holds this code (app.so, or a test program).
std::string OwnFolder() {
    // Looks up the module that contains a function of this file: /opt/app/app.so gives /opt/app.
    // An empty result, from a failed lookup or a path without a slash, makes init() fall back to
    // the bare library name.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&NativeContentHash), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

std::string TextResult(const QByteArray& result) {
    AbiReader r(result.constData(), static_cast<std::size_t>(result.size()), "evaluateScript result");
    std::string text(r.text());
    r.end();
    return text;
}

}  // namespace

std::size_t NativeLib::pendingItemBytes() { return ItemBudget::instance().pending(); }

bool NativeLib::waitForItemStall(std::chrono::milliseconds limit) {
    return ItemBudget::instance().waitForStall(limit);
}

NativeLib& NativeLib::instance() {
    static NativeLib* lib = new NativeLib;
    return *lib;
}

QFuture<void> NativeLib::init() {
    const std::string folder = OwnFolder();
    std::string path = folder + "/libnative_api.so";
    struct stat st {};
    // Without a slash in the name, dlopen searches the loader's usual places instead of one given
    // folder.
    if (folder.empty() || ::stat(path.c_str(), &st) != 0) path = "libnative_api.so";
    return init(path, NativeContentHash());
}

QFuture<void> NativeLib::init(const std::string& libraryPath, std::int32_t expectedHash) {
    // Once ready, the path and the hash are ignored and the library already loaded stays in use.
    if (ready_) {
        QPromise<void> p;
        p.start();
        p.finish();
        return p.future();
    }
    try {
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call;
        // RTLD_LOCAL keeps the library's symbols from being used to resolve those of modules
        // loaded later.
        void* handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            throw NativeError("Failed to load the native library " + libraryPath + ": " +
                              (why ? why : "unknown"));
        }
        auto hash = reinterpret_cast<std::int32_t (*)()>(::dlsym(handle, "zv_native_content_hash"));
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, "zv_native_call"));
        if (!hash || !entry) throw NativeError("The native library " + libraryPath + " has no entry");
        if (const std::int32_t got = hash(); got != expectedHash) {
            // Another build's library: its functions may take other arguments.
            ::dlclose(handle);
            throw NativeError("The native library's content hash " + std::to_string(got) +
                              " does not match the expected " + std::to_string(expectedHash));
        }
        // Stored only after the hash has matched, so no function with arguments is called in a
        // mismatched library. The handle stays open from here on because entry_ points into the
        // library.
        entry_ = entry;
    } catch (...) {
        return Failed<void>(std::current_exception());
    }
    auto* receiver = new CallReceiver;
    receiver->promise.start();
    // The future is taken before the call, since the receiver may already be deleted when the call
    // returns. The same holds in call().
    QFuture<QByteArray> answer = receiver->promise.future();
    entry_(ZV_NATIVE_INIT_APP, nullptr, 0, &PostReply, receiver);
    // If the library answers with an error, this continuation is skipped, ready_ stays false and
    // the error passes to the returned future.
    return answer.then([this](const QByteArray&) { ready_ = true; });
}

QFuture<QByteArray> NativeLib::call(std::uint32_t function, QByteArray arguments) {
    if (!ready_) {
        return Failed<QByteArray>(std::make_exception_ptr(enums::StateError("NativeLib is not initialised")));
    }
    auto* receiver = new CallReceiver;
    receiver->promise.start();
    QFuture<QByteArray> answer = receiver->promise.future();
    entry_(function, reinterpret_cast<const std::uint8_t*>(arguments.constData()),
           static_cast<std::uint32_t>(arguments.size()), &PostReply, receiver);
    return answer;
}

void NativeLib::stream(std::uint32_t function, QByteArray arguments, StreamHandlers handlers,
                       bool byteLists) {
    // Here the handlers run inside this call, error first and then done, unlike the queued
    // delivery of a started stream.
    if (!ready_) {
        if (handlers.error) handlers.error("NativeLib is not initialised");
        if (handlers.done) handlers.done();
        return;
    }
    auto* receiver = new StreamReceiver;
    receiver->handlers = std::move(handlers);
    receiver->byteLists = byteLists;
    entry_(function, reinterpret_cast<const std::uint8_t*>(arguments.constData()),
           static_cast<std::uint32_t>(arguments.size()), &PostReply, receiver);
}

QByteArray NativeLib::callBlocking(std::uint32_t function, const QByteArray& arguments) {
    if (!ready_) throw enums::StateError("NativeLib is not initialised");
    // The library holds a pointer to this local until it answers, so the function must not return
    // earlier. The predicate below also covers an answer given before the wait begins.
    BlockingReceiver r;
    entry_(function, reinterpret_cast<const std::uint8_t*>(arguments.constData()),
           static_cast<std::uint32_t>(arguments.size()), &BlockingReply, &r);
    std::unique_lock lock(r.mu);
    r.done.wait(lock, [&] { return r.result || r.error; });
    if (r.error) throw NativeError(*r.error);
    return *r.result;
}

QFuture<std::string> NativeLib::evaluateScript(std::string_view script, std::string_view configJson) {
    AbiWriter w;
    w.text(script).text(configJson);
    return call(ZV_NATIVE_EVALUATE_SCRIPT, Bytes(w.data())).then(TextResult);
}

std::string NativeLib::evaluateScriptBlocking(std::string_view script, std::string_view configJson) {
    AbiWriter w;
    w.text(script).text(configJson);
    return TextResult(callBlocking(ZV_NATIVE_EVALUATE_SCRIPT, Bytes(w.data())));
}

void NativeLib::hotKeyEvents(std::function<void(std::uint32_t)> pressed, std::function<void()> done) {
    StreamHandlers h;
    h.item = [pressed = std::move(pressed)](const QByteArray& item) {
        // Items are the bare 4 bytes of the id, low byte first: id 7 arrives as 07 00 00 00. Any
        // other size is ignored, and no error handler is set, so errors in this stream are
        // dropped.
        if (item.size() == 4) pressed(GetU32(reinterpret_cast<const unsigned char*>(item.constData())));
    };
    h.done = std::move(done);
    stream(ZV_NATIVE_HOT_KEY_EVENTS, {}, std::move(h));
}

QFuture<std::vector<HotKeyFailure>> NativeLib::setHotKeys(const std::vector<HotKeyRegistration>& keys) {
    AbiWriter w;
    w.count(keys.size());
    for (const auto& k : keys) {
        w.u32(k.id).u32(k.keyCode).count(k.modifiers.size());
        // The number is sent as it stands, so the enumeration's values must equal the library's
        // modifier indices. Key 1 on 'P' with control and alt is written as 1, 80, 2, 2, 0 after
        // the list's count.
        for (HotKeyModifier m : k.modifiers) w.u32(static_cast<std::uint32_t>(m));
    }
    return call(ZV_NATIVE_SET_HOT_KEYS, Bytes(w.data())).then([](const QByteArray& result) {
        AbiReader r(result.constData(), static_cast<std::size_t>(result.size()), "setHotKeys result");
        // Eight bytes is the least an item can take: a 4-byte id and the 4-byte length of an empty
        // text.
        std::vector<HotKeyFailure> failures(r.count(8));
        for (auto& f : failures) {
            f.id = r.u32();
            f.message = r.text();
        }
        r.end();
        return failures;
    });
}

void NativeLib::restartIpcServer(std::string_view path, StreamHandlers frames) {
    AbiWriter w;
    w.text(path);
    // The last argument marks the items as byte lists, so they are unwrapped and counted against
    // the budget.
    stream(ZV_NATIVE_RESTART_IPC_SERVER, Bytes(w.data()), std::move(frames), true);
}

QFuture<void> NativeLib::sendIpcMessage(std::string message) {
    // The argument is the message's byte list; the message goes before the library copies it, so
    // that a large one is held at most twice.
    QByteArray argument(static_cast<qsizetype>(message.size() + 4), Qt::Uninitialized);
    // Writes the byte-list encoding by hand, avoiding the extra copy a writer's buffer would need:
    // "{}" becomes 02 00 00 00 7b 7d.
    PutU32(argument.data(), static_cast<std::uint32_t>(message.size()));
    std::memcpy(argument.data() + 4, message.data(), message.size());
    // Swapping with an empty temporary gives the memory back at once, whereas clear() could keep
    // the capacity.
    std::string().swap(message);
    return call(ZV_NATIVE_SEND_IPC_MESSAGE, std::move(argument)).then([](const QByteArray&) {});
}

QFuture<void> NativeLib::stopIpcServer() {
    return call(ZV_NATIVE_STOP_IPC_SERVER, {}).then([](const QByteArray&) {});
}

}  // namespace app::native_api
