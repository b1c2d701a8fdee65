#pragma once

// The app's state container: providers are global declarations; the container keeps one state per
// provider (per family member, keyed by its argument's equality and hash), builds it on first use,
// rebuilds it when what it watched changed, drops an auto-disposed state once nothing listens, and
// retries failed builds. It runs on one event loop and takes no locks; rebuilds and disposals are
// batched onto the next turn of that loop (its Clock), so a burst of changes rebuilds once.

#include <any>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/models/record.h"

namespace app::providers {

using Millis = std::chrono::milliseconds;

enum class Kind : std::uint8_t {
    function,
    asyncFunction,
    streamFunction,
    notifier,
    actionNotifier,
    streamNotifier
};

// ---- Family arguments ----

// A value of any type that compares, hashes and prints as its own type does; a family member's
// argument. A record of several values (positional first, then named) is `Argument::record`.
struct ArgField;
class Argument {
  public:
    using Field = ArgField;

    Argument() = default;
    template <class T>
    static Argument of(T value) {
        Argument a;
        a.p_ = std::make_shared<const Holder<T>>(std::move(value));
        return a;
    }
    static Argument record(std::vector<Field> fields);

    bool present() const { return static_cast<bool>(p_); }
    friend bool operator==(const Argument& a, const Argument& b);
    std::size_t hash() const { return p_ ? p_->hash() : 0; }
    std::string text() const { return p_ ? p_->text() : std::string(); }
    // The value, or the record's field `i`; throws std::bad_cast for another type.
    template <class T>
    const T& as() const {
        auto* h = dynamic_cast<const Holder<T>*>(p_.get());
        if (!h) throw std::bad_cast();
        return h->v;
    }
    const Argument& field(std::size_t i) const;

  private:
    struct Base {
        virtual ~Base() = default;
        virtual bool equals(const Base& o) const = 0;
        virtual std::size_t hash() const = 0;
        virtual std::string text() const = 0;
    };
    template <class T>
    struct Holder : Base {
        explicit Holder(T value) : v(std::move(value)) {}
        bool equals(const Base& o) const override {
            auto* h = dynamic_cast<const Holder*>(&o);
            return h && models::Equal(v, h->v);
        }
        std::size_t hash() const override { return models::HashOf(v); }
        std::string text() const override { return models::TextOf(v); }
        T v;
    };
    struct RecordHolder;
    std::shared_ptr<const Base> p_;
};
struct ArgField {
    std::string name;  // empty for a positional value
    Argument value;
};

// ---- Errors ----

// A failure of another provider, handed on by the provider that read it; never retried.
class ProviderException : public std::runtime_error {
  public:
    ProviderException(std::exception_ptr cause, const std::string& message)
        : std::runtime_error(message), cause(std::move(cause)) {}
    std::exception_ptr cause;
};

// A provider that, through its own reads, ended up reading itself.
class CircularDependencyError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// A programming error (read of a provider that must be overridden first and the like): never
// retried, as every std::logic_error.
class StateError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// The delay before the next attempt after a failure, or none for no further attempt.
using RetryPolicy = std::function<std::optional<Millis>(int retryCount, std::exception_ptr error)>;
// 200 ms doubling up to 6400 ms, at most 10 retries; none for forwarded and programming errors.
std::optional<Millis> defaultRetry(int retryCount, std::exception_ptr error);
// Never again.
std::optional<Millis> noRetry(int retryCount, std::exception_ptr error);

// ---- Asynchronous values ----

template <class T>
struct AsyncValue {
    enum class Status : std::uint8_t { loading, data, error };
    Status status = Status::loading;
    std::optional<T> value;    // the data, or the last data while loading or failed
    std::exception_ptr error;  // while failed, or while loading again after a failure

    static AsyncValue loading(std::optional<T> last = std::nullopt, std::exception_ptr err = nullptr) {
        return {Status::loading, std::move(last), std::move(err)};
    }
    static AsyncValue data(T v) { return {Status::data, std::move(v), nullptr}; }
    static AsyncValue failure(std::exception_ptr e, std::optional<T> last = std::nullopt) {
        return {Status::error, std::move(last), std::move(e)};
    }
    bool isLoading() const { return status == Status::loading; }
    bool hasValue() const { return value.has_value(); }
    bool hasError() const { return status == Status::error; }
    // The data; rethrows the error of a failed value; throws StateError while loading without data.
    const T& requireValue() const {
        if (status == Status::error && !value) std::rethrow_exception(error);
        if (!value) throw StateError("the value is still loading");
        return *value;
    }
    friend bool operator==(const AsyncValue& a, const AsyncValue& b) {
        return a.status == b.status && models::Equal(a.value, b.value) && a.error == b.error;
    }
    std::size_t hash() const { return models::HashOf(value) ^ static_cast<std::size_t>(status); }
    std::string toString() const {
        const char* s = status == Status::loading ? "loading" : status == Status::data ? "data" : "error";
        return std::string("AsyncValue(") + s + ", " + models::TextOf(value) + ")";
    }
};

// ---- Declarations ----

class Ref;
class Element;
class Container;

// What the container runs for one state: built from a declaration and, for a family, its argument.
class Behaviour {
  public:
    virtual ~Behaviour() = default;
    // Builds the first or a new state. The override's build, when one is installed, replaces the
    // declaration's own `build` (notifier kinds keep their instance and methods).
    virtual void build(Ref& ref, const std::function<std::any(Ref&)>* overrideBuild) = 0;
    // Whether `next` is to be announced after `prev`.
    virtual bool updateShouldNotify(const std::any& prev, const std::any& next) const = 0;
    // The state as JSON, for views (64-bit integers as text).
    virtual common::Json toJson(const std::any& value) const = 0;
    // The notifier instance of the notifier kinds.
    virtual std::shared_ptr<void> notifier() { return nullptr; }
    // The element goes: the notifier is unmounted.
    virtual void unmount() {}
};

// One provider or family, as the catalogue declares it.
struct Def {
    std::string name;
    Kind kind = Kind::function;
    bool isAutoDispose = true;
    bool isFamily = false;
    RetryPolicy retry;                                                // none: the default policy
    std::function<std::unique_ptr<Behaviour>(const Argument&)> make;  // bound by the provider's body
};

// A provider, or a family member: the declaration and the argument.
struct Key {
    const Def* def = nullptr;
    Argument argument;
    friend bool operator==(const Key& a, const Key& b) { return a.def == b.def && a.argument == b.argument; }
    // "name", or "name(argument)"; a record argument prints parenthesised itself.
    std::string toString() const;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        return std::hash<const void*>{}(k.def) ^ (k.argument.hash() * 0x9e3779b97f4a7c15ull);
    }
};

// A typed provider handle: the state is a T (for the asynchronous kinds an AsyncValue).
template <class T>
struct Provider {
    using State = T;
    Key key;
    std::string toString() const { return key.toString(); }
    friend bool operator==(const Provider& a, const Provider& b) { return a.key == b.key; }
    template <class F>
    auto select(F fn) const;
};

// A projection of a provider's state; watchers of it are told only when the projection changes.
template <class T, class R>
struct Selection {
    Provider<T> provider;
    std::function<R(const T&)> project;
};
template <class T>
template <class F>
auto Provider<T>::select(F fn) const {
    using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
    return Selection<T, R>{*this, std::function<R(const T&)>(std::move(fn))};
}

// A replacement of a provider's (or every family member's) build, installed when a container or a
// nested scope is made.
struct Override {
    const Def* def = nullptr;
    std::optional<Argument> argument;  // none: the whole family, or the single provider
    std::function<std::any(Ref&)> build;
};

// ---- Subscriptions ----

class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> close) : close_(std::move(close)) {}
    Subscription(Subscription&& o) noexcept : close_(std::exchange(o.close_, {})) {}
    Subscription& operator=(Subscription&& o) noexcept {
        close();
        close_ = std::exchange(o.close_, {});
        return *this;
    }
    ~Subscription() { close(); }
    void close() {
        if (auto c = std::exchange(close_, {})) c();
    }

  private:
    std::function<void()> close_;
};
// Holds an auto-disposed state alive until closed.
using KeepAliveLink = Subscription;

// ---- The container ----

class Container {
  public:
    // The root container, or a nested scope over `parent` whose overrides hold only inside it.
    explicit Container(std::vector<Override> overrides = {}, common::Clock* clock = nullptr,
                       Container* parent = nullptr);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    template <class T>
    T read(const Provider<T>& p) {
        return std::any_cast<const T&>(readAny(p.key));
    }
    template <class T, class R>
    R read(const Selection<T, R>& s) {
        return s.project(read(s.provider));
    }
    // `listener(previous, next)` on every announced change; `fireImmediately` calls it once now
    // with no previous value.
    template <class T>
    Subscription listen(const Provider<T>& p, std::function<void(const std::optional<T>&, const T&)> listener,
                        bool fireImmediately = false);
    template <class T, class R>
    Subscription listen(const Selection<T, R>& s,
                        std::function<void(const std::optional<R>&, const R&)> listener,
                        bool fireImmediately = false);
    // The notifier of a notifier provider (built if needed).
    template <class N, class T>
    std::shared_ptr<N> notifier(const Provider<T>& p) {
        return std::static_pointer_cast<N>(notifierAny(p.key));
    }
    void invalidate(const Key& key);
    template <class T>
    void invalidate(const Provider<T>& p) {
        invalidate(p.key);
    }
    // Whether a state of the provider exists in this container or a parent.
    bool exists(const Key& key) const;
    // How often the provider's current state has been built (0 when it has none); for tests and
    // benchmarks that check what a change rebuilt.
    std::uint64_t buildCount(const Key& key) const;
    // Runs the pending rebuilds and disposals now (they also run on the next turn of the loop).
    void flush();
    common::Clock& clock() const { return *clock_; }

    // The untyped interface the views use.
    const std::any& readAny(const Key& key);
    std::shared_ptr<void> notifierAny(const Key& key);
    common::Json readJson(const Key& key);
    Subscription listenAny(const Key& key, std::function<void()> changed);

    struct Edge;

  private:
    friend class Ref;
    friend class Element;
    Element* element(const Key& key);
    Element* findExisting(const Key& key) const;
    const std::any& readElement(Element* e);
    const Override* overrideFor(const Key& key) const;
    Subscription listenElement(Element* e, std::function<void()> changed, std::function<bool()> filter);
    void scheduleFlush();
    void scheduleDisposal(Element* e);
    void disposeElement(Element* e);

    std::vector<Override> overrides_;
    common::Clock* clock_;
    Container* parent_;
    std::unordered_map<Key, std::unique_ptr<Element>, KeyHash> elements_;
    std::vector<Element*> buildStack_;
    std::vector<Element*> dirty_;
    std::vector<Element*> disposalCandidates_;
    std::optional<common::Clock::TimerId> flushTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::uint64_t nextSerial_ = 0;
};

// The handle a provider's build works through.
class Ref {
  public:
    template <class T>
    T watch(const Provider<T>& p) {
        return std::any_cast<const T&>(watchAny(p.key, {}));
    }
    template <class T, class R>
    R watch(const Selection<T, R>& s);
    template <class T>
    T read(const Provider<T>& p) {
        return container().read(p);
    }
    template <class T>
    void listen(const Provider<T>& p, std::function<void(const std::optional<T>&, const T&)> listener,
                bool fireImmediately = false) {
        auto sub =
            std::make_shared<Subscription>(container().listen(p, std::move(listener), fireImmediately));
        onDispose([sub] { sub->close(); });
    }
    template <class N, class T>
    std::shared_ptr<N> notifier(const Provider<T>& p) {
        return container().notifier<N>(p);
    }
    void onDispose(std::function<void()> fn);
    KeepAliveLink keepAlive();
    void invalidateSelf();
    // False once the state this build made is gone or rebuilt.
    bool mounted() const;
    const Argument& argument() const;
    Container& container() const;
    common::Clock& clock() const { return container().clock(); }

    // The untyped side the behaviours use.
    const std::any& watchAny(const Key& key, std::function<bool()> filter);
    void setValue(std::any value);
    void setError(std::exception_ptr error);
    // Schedules a retry per the provider's policy; false when no further attempt is to be made.
    bool retryAfter(std::exception_ptr error);
    void resetRetries();
    std::shared_ptr<bool> mountedFlag() const;

  private:
    friend class Element;
    explicit Ref(Element* e) : e_(e) {}
    Element* e_;
};

// ---- Template parts ----

template <class T>
Subscription Container::listen(const Provider<T>& p,
                               std::function<void(const std::optional<T>&, const T&)> listener,
                               bool fireImmediately) {
    auto last = std::make_shared<std::optional<T>>();
    Element* e = element(p.key);
    try {
        *last = std::any_cast<const T&>(readAny(p.key));
    } catch (...) {
    }
    if (fireImmediately && *last) listener(std::nullopt, **last);
    return listenElement(e,
                         [this, key = p.key, last, listener = std::move(listener)] {
                             T next = std::any_cast<const T&>(readAny(key));
                             std::optional<T> prev = std::move(*last);
                             *last = next;
                             listener(prev, next);
                         },
                         {});
}

template <class T, class R>
Subscription Container::listen(const Selection<T, R>& s,
                               std::function<void(const std::optional<R>&, const R&)> listener,
                               bool fireImmediately) {
    auto last = std::make_shared<std::optional<R>>();
    auto pending = std::make_shared<std::optional<R>>();
    Element* e = element(s.provider.key);
    *last = read(s);
    if (fireImmediately) listener(std::nullopt, **last);
    auto filter = [this, s, last, pending] {
        R next = read(s);
        if (*last && models::Equal(**last, next)) return false;
        *pending = std::move(next);
        return true;
    };
    return listenElement(
        e,
        [last, pending, listener = std::move(listener)] {
            if (!*pending) return;
            std::optional<R> prev = std::move(*last);
            *last = std::move(*pending);
            pending->reset();
            listener(prev, **last);
        },
        std::move(filter));
}

template <class T, class R>
R Ref::watch(const Selection<T, R>& s) {
    Container& c = container();
    auto last = std::make_shared<std::optional<R>>(s.project(c.read(s.provider)));
    // The filter compares the new projection with the one this build saw.
    watchAny(s.provider.key, [&c, s, last] {
        R next = s.project(c.read(s.provider));
        if (*last && models::Equal(**last, next)) return false;
        *last = std::move(next);
        return true;
    });
    return **last;
}

}  // namespace app::providers
