#pragma once

// The six kinds of provider: the behaviours the container runs for each, the notifier base
// classes, and the binding of a provider's body to its catalogue declaration.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/providers/container.h"

namespace app::providers {

// ---- The JSON form of a state, for views: 64-bit integers cross as text ----

namespace detail {

template <class T>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<AsyncValue<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<common::List<T>> : std::true_type {};
template <class T>
struct IsList<common::Set<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<common::Map<K, V>> : std::true_type {};
template <class T>
struct IsFixed : std::false_type {};
template <class T>
struct IsFixed<common::FixedList<T>> : std::true_type {};

// Integers of a record's own JSON form become text as well.
common::Json IntegersAsText(common::Json v);
std::string compactErrorText(std::exception_ptr e);

template <class T>
common::Json JsonOf(const T& v) {
    using common::Json;
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
        return Json(v);
    } else if constexpr (std::is_integral_v<T>) {
        return Json(std::to_string(v));
    } else if constexpr (std::is_same_v<T, std::monostate>) {
        return Json();
    } else if constexpr (enums::Enumeration<T>) {
        return Json(std::string(enums::NameOf(v)));
    } else if constexpr (models::IsOptional<T>::value) {
        return v ? JsonOf(*v) : Json();
    } else if constexpr (IsAsync<T>::value) {
        Json j = Json::object();
        j["status"] = v.isLoading() ? "loading" : v.hasError() ? "error" : "data";
        j["value"] = v.value ? JsonOf(*v.value) : Json();
        if (v.error) j["error"] = compactErrorText(v.error);
        return j;
    } else if constexpr (IsList<T>::value) {
        Json j = Json::array();
        for (const auto& x : v) j.push_back(JsonOf(x));
        return j;
    } else if constexpr (IsFixed<T>::value) {
        return JsonOf(v.list());
    } else if constexpr (IsMap<T>::value) {
        Json j = Json::object();
        for (const auto& [k, x] : v) j[models::TextOf(k)] = JsonOf(x);
        return j;
    } else if constexpr (requires { v.toJson(); }) {
        return IntegersAsText(v.toJson());
    } else {
        return Json(models::TextOf(v));
    }
}

template <class T>
class TypedBehaviour : public Behaviour {
  public:
    bool updateShouldNotify(const std::any& prev, const std::any& next) const override {
        if (!prev.has_value()) return true;
        return !models::Equal(std::any_cast<const T&>(prev), std::any_cast<const T&>(next));
    }
    common::Json toJson(const std::any& value) const override {
        return JsonOf(std::any_cast<const T&>(value));
    }
};

}  // namespace detail

// ---- Function kinds ----

template <class T>
class FunctionBehaviour : public detail::TypedBehaviour<T> {
  public:
    explicit FunctionBehaviour(std::function<T(Ref&)> fn) : fn_(std::move(fn)) {}
    void build(Ref& ref, const std::function<std::any(Ref&)>* overrideBuild) override {
        try {
            std::any v = overrideBuild ? (*overrideBuild)(ref) : std::any(fn_(ref));
            ref.resetRetries();
            ref.setValue(std::move(v));
        } catch (...) {
            auto e = std::current_exception();
            ref.setError(e);
            ref.retryAfter(e);
        }
    }

  private:
    std::function<T(Ref&)> fn_;
};

// Loading, then the data or the error; the last data stays while loading again or failed.
template <class T>
class AsyncBehaviour : public detail::TypedBehaviour<AsyncValue<T>> {
  public:
    using Start = std::function<void(Ref&, std::function<void(T)>, std::function<void(std::exception_ptr)>)>;
    explicit AsyncBehaviour(Start start) : start_(std::move(start)) {}
    void build(Ref& ref, const std::function<std::any(Ref&)>* overrideBuild) override {
        if (overrideBuild) {
            ref.setValue((*overrideBuild)(ref));
            return;
        }
        std::optional<T> last = last_;
        ref.setValue(AsyncValue<T>::loading(last, pendingError_));
        auto mounted = ref.mountedFlag();
        Ref* r = &ref;
        auto onData = [this, mounted, r](T v) {
            if (!*mounted) return;
            last_ = v;
            pendingError_ = nullptr;
            r->resetRetries();
            r->setValue(AsyncValue<T>::data(std::move(v)));
        };
        auto onError = [this, mounted, r](std::exception_ptr e) {
            if (!*mounted) return;
            if (r->retryAfter(e)) {
                pendingError_ = e;
                r->setValue(AsyncValue<T>::loading(last_, e));
            } else {
                pendingError_ = nullptr;
                r->setValue(AsyncValue<T>::failure(e, last_));
            }
        };
        try {
            start_(ref, onData, onError);
        } catch (...) {
            onError(std::current_exception());
        }
    }

  private:
    Start start_;
    std::optional<T> last_;
    std::exception_ptr pendingError_;
};

// A body giving a Deferred (async function) as a start of the behaviour above.
template <class T>
typename AsyncBehaviour<T>::Start FromDeferred(std::function<common::Deferred<T>(Ref&)> fn) {
    return [fn = std::move(fn)](Ref& ref, std::function<void(T)> onData,
                                std::function<void(std::exception_ptr)> onError) {
        common::Deferred<T> d = fn(ref);
        d.onSettled([d, onData, onError](std::exception_ptr e) {
            if (e) {
                onError(e);
            } else {
                onData(d.get());
            }
        });
    };
}

// What a stream body emits into; ignored once the build it was given to is over.
template <class T>
struct Sink {
    std::function<void(T)> add;
    std::function<void(std::exception_ptr)> addError;
};

// ---- Notifier kinds ----

class NotifierBase {
  public:
    virtual ~NotifierBase() = default;
    // False once the provider's state is gone (or the notifier is no longer its current one).
    bool mounted() const { return mounted_ && *mounted_; }

  protected:
    Ref& ref() const { return *ref_; }

  private:
    template <class N>
    friend class NotifierBehaviour;
    Ref* ref_ = nullptr;
    std::shared_ptr<bool> mounted_;
};

template <class T>
class Notifier : public NotifierBase {
  public:
    using State = T;
    virtual T build(Ref& ref) = 0;
    const T& state() const { return *state_; }
    bool hasState() const { return state_.has_value(); }
    // Ignored once unmounted.
    void setState(T next) {
        if (!mounted()) return;
        state_ = next;
        ref().setValue(std::any(std::move(next)));
    }
    // Sets the result only when it differs by value.
    template <class F>
    void update(F&& fn) {
        if (!mounted()) return;
        T next = fn(*state_);
        if (!models::Equal(next, *state_)) setState(std::move(next));
    }
    // Whether `next` is announced after `prev`; by value unless a notifier says otherwise.
    virtual bool updateShouldNotify(const T& prev, const T& next) const { return !models::Equal(prev, next); }

  private:
    template <class N>
    friend class NotifierBehaviour;
    void adopt(const T& v) { state_ = v; }
    std::optional<T> state_;  // from the first build on
};

// A notifier without state: only methods and private fields.
class ActionNotifier : public Notifier<std::monostate> {
  public:
    std::monostate build(Ref&) override { return {}; }
};

// A notifier whose build subscribes to a stream; its state is the latest event.
template <class T>
class StreamNotifier : public Notifier<AsyncValue<T>> {
  public:
    AsyncValue<T> build(Ref& ref) override {
        auto mounted = ref.mountedFlag();
        subscribe(ref, Sink<T>{[this, mounted](T v) {
                                   if (*mounted) setData(std::move(v));
                               },
                               [this, mounted](std::exception_ptr e) {
                                   if (*mounted) this->setState(AsyncValue<T>::failure(e, last()));
                               }});
        if (this->hasState() && this->state().status == AsyncValue<T>::Status::data) return this->state();
        return AsyncValue<T>::loading(last());
    }
    virtual void subscribe(Ref& ref, Sink<T> sink) = 0;
    // Loaded data holding `v`.
    void setData(T v) { this->setState(AsyncValue<T>::data(std::move(v))); }
    // The data, or an empty value while there is none.
    T value() const { return last().value_or(T{}); }

  private:
    std::optional<T> last() const { return this->hasState() ? this->state().value : std::nullopt; }
};

template <class N>
class NotifierBehaviour : public detail::TypedBehaviour<typename N::State> {
  public:
    using T = typename N::State;
    explicit NotifierBehaviour(std::shared_ptr<N> n) : n_(std::move(n)) {}
    void build(Ref& ref, const std::function<std::any(Ref&)>* overrideBuild) override {
        n_->ref_ = &ref;
        n_->mounted_ = ref.mountedFlag();
        try {
            T v = overrideBuild ? std::any_cast<T>((*overrideBuild)(ref)) : n_->build(ref);
            n_->adopt(v);
            ref.resetRetries();
            ref.setValue(std::any(std::move(v)));
        } catch (...) {
            auto e = std::current_exception();
            ref.setError(e);
            ref.retryAfter(e);
        }
    }
    bool updateShouldNotify(const std::any& prev, const std::any& next) const override {
        if (!prev.has_value()) return true;
        return n_->updateShouldNotify(std::any_cast<const T&>(prev), std::any_cast<const T&>(next));
    }
    std::shared_ptr<void> notifier() override { return n_; }

  private:
    std::shared_ptr<N> n_;
};

// ---- Binding bodies to declarations ----

// A single provider's handle; `bind` gives the declaration its body.
template <class T>
Provider<T> Single(Def& def) {
    return Provider<T>{Key{&def, {}}};
}

template <class T>
Provider<T> BindFunction(Def& def, std::function<T(Ref&)> fn) {
    def.make = [fn](const Argument&) { return std::make_unique<FunctionBehaviour<T>>(fn); };
    return Single<T>(def);
}
template <class T>
Provider<AsyncValue<T>> BindAsync(Def& def, std::function<common::Deferred<T>(Ref&)> fn) {
    def.make = [fn](const Argument&) { return std::make_unique<AsyncBehaviour<T>>(FromDeferred<T>(fn)); };
    return Single<AsyncValue<T>>(def);
}
template <class T>
Provider<AsyncValue<T>> BindStream(Def& def, std::function<void(Ref&, Sink<T>)> fn) {
    def.make = [fn](const Argument&) {
        return std::make_unique<AsyncBehaviour<T>>(
            [fn](Ref& ref, std::function<void(T)> onData, std::function<void(std::exception_ptr)> onError) {
                fn(ref, Sink<T>{onData, onError});
            });
    };
    return Single<AsyncValue<T>>(def);
}
template <class N>
Provider<typename N::State> BindNotifier(Def& def) {
    def.make = [](const Argument&) { return std::make_unique<NotifierBehaviour<N>>(std::make_shared<N>()); };
    return Single<typename N::State>(def);
}

// A family's handle: `member` makes the provider of one argument.
template <class T>
struct Family {
    Def* def = nullptr;
    Provider<T> member(Argument a) const { return Provider<T>{Key{def, std::move(a)}}; }
    std::string toString() const { return def->name; }
};

template <class T>
Family<T> BindFunctionFamily(Def& def, std::function<T(Ref&, const Argument&)> fn) {
    def.make = [fn](const Argument& a) {
        return std::make_unique<FunctionBehaviour<T>>([fn, a](Ref& ref) { return fn(ref, a); });
    };
    return Family<T>{&def};
}
template <class T>
Family<AsyncValue<T>> BindAsyncFamily(Def& def,
                                      std::function<common::Deferred<T>(Ref&, const Argument&)> fn) {
    def.make = [fn](const Argument& a) {
        return std::make_unique<AsyncBehaviour<T>>(FromDeferred<T>([fn, a](Ref& ref) { return fn(ref, a); }));
    };
    return Family<AsyncValue<T>>{&def};
}
template <class T>
Family<AsyncValue<T>> BindStreamFamily(Def& def, std::function<void(Ref&, const Argument&, Sink<T>)> fn) {
    def.make = [fn](const Argument& a) {
        return std::make_unique<AsyncBehaviour<T>>([fn, a](Ref& ref, std::function<void(T)> onData,
                                                           std::function<void(std::exception_ptr)> onError) {
            fn(ref, a, Sink<T>{onData, onError});
        });
    };
    return Family<AsyncValue<T>>{&def};
}
template <class N>
Family<typename N::State> BindNotifierFamily(Def& def) {
    def.make = [](const Argument&) { return std::make_unique<NotifierBehaviour<N>>(std::make_shared<N>()); };
    return Family<typename N::State>{&def};
}

// ---- Explicit instantiations of the bindings ----

// A binding instantiates its behaviour: the state's JSON form, comparisons and the notifier's
// class, seconds of compile time per provider. So a header declares the bindings of its providers
// `extern template ZV_BIND_...(T);` before their handles, and its .cpp instantiates them once
// (`template ZV_BIND_...(T);`); files that include the header compile none of it. Those of state
// types that several headers share are made in kinds.cpp.
#define ZV_BIND_NOTIFIER(...) Provider<__VA_ARGS__::State> BindNotifier<__VA_ARGS__>(Def&)
#define ZV_BIND_NOTIFIER_FAMILY(...) Family<__VA_ARGS__::State> BindNotifierFamily<__VA_ARGS__>(Def&)
#define ZV_BIND_FUNCTION(...) \
    Provider<__VA_ARGS__> BindFunction<__VA_ARGS__>(Def&, std::function<__VA_ARGS__(Ref&)>)
#define ZV_BIND_FUNCTION_FAMILY(...) \
    Family<__VA_ARGS__> BindFunctionFamily<__VA_ARGS__>(Def&, std::function<__VA_ARGS__(Ref&, const Argument&)>)
#define ZV_BIND_ASYNC_FAMILY(...)                                     \
    Family<AsyncValue<__VA_ARGS__>> BindAsyncFamily<__VA_ARGS__>( \
        Def&, std::function<common::Deferred<__VA_ARGS__>(Ref&, const Argument&)>)
#define ZV_BIND_STREAM(...) \
    Provider<AsyncValue<__VA_ARGS__>> BindStream<__VA_ARGS__>(Def&, std::function<void(Ref&, Sink<__VA_ARGS__>)>)
#define ZV_BIND_STREAM_FAMILY(...)                                     \
    Family<AsyncValue<__VA_ARGS__>> BindStreamFamily<__VA_ARGS__>( \
        Def&, std::function<void(Ref&, const Argument&, Sink<__VA_ARGS__>)>)

extern template ZV_BIND_FUNCTION(bool);
extern template ZV_BIND_FUNCTION(double);
extern template ZV_BIND_FUNCTION_FAMILY(bool);

// An override whose build gives `value`.
template <class T>
Override OverrideWithValue(const Provider<T>& p, T value) {
    return Override{p.key.def, p.key.argument.present() ? std::optional(p.key.argument) : std::nullopt,
                    [value](Ref&) { return std::any(value); }};
}
template <class T>
Override OverrideWithBuild(const Provider<T>& p, std::function<T(Ref&)> build) {
    return Override{p.key.def, p.key.argument.present() ? std::optional(p.key.argument) : std::nullopt,
                    [build](Ref& r) { return std::any(build(r)); }};
}

}  // namespace app::providers
