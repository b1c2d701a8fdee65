#pragma once

// The one error type of the core. An `Error` is a value that is either nil (no error) or points at an
// immutable node with a message and, optionally, wrapped causes. It mirrors the Go error model the
// core's texts are written in: wrapping (`Wrap`, `%w` in gofmt::Errorf), `Is`, `As` and `Join`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace core::errors {

class Error;

// A node of an error chain. Subclass it for errors that carry data (a system errno, a timeout flag,
// a typed failure that callers test with As), and make one with Make<T>.
class ErrorNode {
  public:
    ErrorNode() = default;
    // A copy is a new node: it starts with no holders.
    ErrorNode(const ErrorNode&) {}
    ErrorNode& operator=(const ErrorNode&) { return *this; }
    virtual ~ErrorNode() = default;

    virtual std::string Message() const = 0;
    // The wrapped causes, held by the node: none for a leaf, one for a wrapper, several for a joined
    // error. A view, so that walking a chain (Is, As, IsTimeout) allocates nothing.
    virtual std::span<const Error> Unwrap() const;
    // Lets a node claim equality with a target other than itself (Go's Is method).
    virtual bool Is(const ErrorNode& target) const { return false; }
    // net.Error's Timeout: true for deadline and time-out failures.
    virtual bool Timeout() const { return false; }

  private:
    friend class Error;
    friend Error Sentinel(Error err);

    // Holders from this value up mark a sentinel, which no holder counts; the gap below the value
    // it is set to absorbs holders that raced with the marking.
    static constexpr uint32_t kImmortalFloor = 1u << 30;
    static constexpr uint32_t kImmortal = 1u << 31;

    // The Errors that hold the node; it is deleted when the last one lets go.
    mutable std::atomic<uint32_t> refs_{0};
};

// An error value: nil, or a counted reference to an immutable node. Copying nil or a sentinel
// touches no shared counter.
class Error {
  public:
    Error() = default;

    Error(const Error& other) noexcept : node_(other.node_) { Retain(node_); }
    Error(Error&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Error& operator=(const Error& other) noexcept {
        Retain(other.node_);
        Release(std::exchange(node_, other.node_));
        return *this;
    }
    Error& operator=(Error&& other) noexcept {
        Release(std::exchange(node_, std::exchange(other.node_, nullptr)));
        return *this;
    }
    ~Error() { Release(node_); }

    explicit operator bool() const { return node_ != nullptr; }
    bool IsNil() const { return node_ == nullptr; }
    // The message, as Go's Error(); empty for nil.
    std::string Message() const { return node_ ? node_->Message() : std::string(); }
    const ErrorNode* Node() const { return node_; }

    // Identity: two errors are the same value when they share a node (sentinel comparison).
    friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  private:
    template <class T, class... A>
    friend Error Make(A&&... args);

    // Takes the first hold of a node just made with new.
    explicit Error(const ErrorNode* fresh) noexcept : node_(fresh) { Retain(node_); }

    static void Retain(const ErrorNode* n) noexcept {
        if (n && n->refs_.load(std::memory_order_relaxed) < ErrorNode::kImmortalFloor) {
            n->refs_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    static void Release(const ErrorNode* n) noexcept {
        if (n && n->refs_.load(std::memory_order_relaxed) < ErrorNode::kImmortalFloor &&
            n->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            Destroy(n);
        }
    }
    static void Destroy(const ErrorNode* n) noexcept;

    const ErrorNode* node_ = nullptr;
};

// A new error whose node is a T made from args (one allocation).
template <class T, class... A>
Error Make(A&&... args) {
    static_assert(std::is_base_of_v<ErrorNode, T>, "an error node derives from ErrorNode");
    return Error(static_cast<const ErrorNode*>(new T(std::forward<A>(args)...)));
}

// A sentinel: an error that lives as long as the program and whose copies count nothing, for the
// values that callers compare with Is (`const Error ErrFoo = errors::Sentinel("...")`). Keep it in
// static storage; it is never freed.
Error Sentinel(std::string message);
// Turns err into a sentinel, for sentinels of a node type (`Sentinel(Make<TimeoutError>())`).
Error Sentinel(Error err);

// A plain error with a fixed message. Each call makes a distinct value; a package keeps the values
// that callers test with Is as sentinels.
Error New(std::string message);

// An error whose message is `message` and which wraps `cause` (Go's fmt.Errorf with one %w whose
// text is already part of `message`).
Error Wrap(std::string message, Error cause);

// Joins the non-nil errors; nil when none is left. The message is the messages joined by "\n".
Error Join(std::vector<Error> errs);

// The single wrapped cause, nil for leaves and joined errors (Go's errors.Unwrap).
Error Unwrap(const Error& err);

// True when err or any error in its tree is target or claims to be it.
bool Is(const Error& err, const Error& target);

// The first node in err's tree of type T, or nullptr.
template <class T>
const T* As(const Error& err);

// True when any node of the tree reports a time-out.
bool IsTimeout(const Error& err);

// An operating-system error number with Go's text for it ("connection refused").
class SysError final : public ErrorNode {
  public:
    explicit SysError(int code) : code_(code) {}
    std::string Message() const override;
    bool Timeout() const override;
    int Code() const { return code_; }

  private:
    int code_;
};
Error FromErrno(int code);

// Sentinels shared by every reader and writer of the core (Go's io package).
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrShortWrite;     // "short write"
extern const Error ErrClosedPipe;     // "io: read/write on closed pipe"
extern const Error ErrNoProgress;     // "multiple Read calls return no data or error"

// What a default-made Result holds until it is assigned: "empty result".
extern const Error ErrEmptyResult;

// Result<T>: a value or an error. Result<void> carries only the error.
template <class T>
class [[nodiscard]] Result {
  public:
    // Asio's task machinery needs default-made results; they hold ErrEmptyResult.
    Result() : v_(std::in_place_index<1>, ErrEmptyResult) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    bool Ok() const { return v_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() & { return std::get<0>(v_); }
    const T& Value() const& { return std::get<0>(v_); }
    T&& Value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return Value(); }
    const T& operator*() const& { return Value(); }
    T&& operator*() && { return std::move(*this).Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

    // The error; nil when the result holds a value.
    Error Err() const { return Ok() ? Error() : std::get<1>(v_); }
    T ValueOr(T fallback) const& { return Ok() ? Value() : std::move(fallback); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error err) : err_(std::move(err)) {}
    bool Ok() const { return !err_; }
    explicit operator bool() const { return Ok(); }
    Error Err() const { return err_; }

  private:
    Error err_;
};

namespace detail {
template <class F>
bool Walk(const Error& err, F&& visit, int depth = 0);
}

template <class T>
const T* As(const Error& err) {
    const T* found = nullptr;
    detail::Walk(err, [&](const Error& e) {
        found = dynamic_cast<const T*>(e.Node());
        return found != nullptr;
    });
    return found;
}

namespace detail {
// Depth-first pre-order walk of the error tree; stops when visit returns true. Depth is bounded so a
// pathological chain cannot exhaust the stack.
template <class F>
bool Walk(const Error& err, F&& visit, int depth) {
    if (!err || depth > 10000) return false;
    if (visit(err)) return true;
    for (const Error& cause : err.Node()->Unwrap()) {
        if (Walk(cause, visit, depth + 1)) return true;
    }
    return false;
}
}  // namespace detail

}  // namespace core::errors

namespace core {
using errors::Error;
using errors::Result;
}  // namespace core
