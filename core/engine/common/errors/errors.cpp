/*
 * Builds and inspects error chains out of three node kinds private to this code, plus the
 * system-error node. New, Wrap and Join put a fresh node behind a counted Error, and a wrapping or
 * joined node holds its causes as Errors of its own, so a chain keeps everything below it alive.
 * Is and IsTimeout go down the whole tree through detail::Walk, while Unwrap takes a single step.
 */
#include "core/engine/common/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace core::errors {

std::span<const Error> ErrorNode::Unwrap() const { return {}; }

namespace {

class TextError final : public ErrorNode {
  public:
    explicit TextError(std::string message) : message_(std::move(message)) {}
    std::string Message() const override { return message_; }

  private:
    std::string message_;
};

class WrapError final : public ErrorNode {
  public:
    WrapError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
    std::string Message() const override { return message_; }
    std::span<const Error> Unwrap() const override { return {&cause_, 1}; }

  private:
    std::string message_;
    Error cause_;
};

class JoinError final : public ErrorNode {
  public:
    explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
    std::string Message() const override {
        std::string out;
        for (size_t i = 0; i < errs_.size(); ++i) {
            if (i) out += '\n';
            out += errs_[i].Message();
        }
        return out;
    }
    std::span<const Error> Unwrap() const override { return errs_; }

  private:
    std::vector<Error> errs_;
};

}  // namespace

void Error::Destroy(const ErrorNode* n) noexcept { delete n; }

Error Sentinel(std::string message) { return Sentinel(New(std::move(message))); }

Error Sentinel(Error err) {
    // The store replaces the real count with 2^31, above the floor of 2^30 that Retain and Release
    // test first, so the count stops moving and the node is not deleted. Nil passes through
    // unmarked.
    if (err) err.Node()->refs_.store(ErrorNode::kImmortal, std::memory_order_relaxed);
    return err;
}

Error New(std::string message) { return Make<TextError>(std::move(message)); }

Error Wrap(std::string message, Error cause) {
    // A nil cause still yields an error, just one with nothing to unwrap.
    if (!cause) return New(std::move(message));
    return Make<WrapError>(std::move(message), std::move(cause));
}

Error Join(std::vector<Error> errs) {
    std::vector<Error> kept;
    for (auto& e : errs) {
        if (e) kept.push_back(std::move(e));
    }
    if (kept.empty()) return {};
    return Make<JoinError>(std::move(kept));
}

Error Unwrap(const Error& err) {
    if (!err) return {};
    std::span<const Error> causes = err.Node()->Unwrap();
    // A size of one does not prove a wrapper: Join({a, nil}) keeps one error and its node then has
    // a single cause too, so the cast tells them apart and the result is nil.
    if (causes.size() != 1 || dynamic_cast<const JoinError*>(err.Node())) return {};
    return causes.front();
}

bool Is(const Error& err, const Error& target) {
    // Walk returns false for a nil err, so nil against nil has to be settled here.
    if (!target) return !err;
    return detail::Walk(err, [&](const Error& e) { return e == target || e.Node()->Is(*target.Node()); });
}

bool IsTimeout(const Error& err) {
    return detail::Walk(err, [](const Error& e) { return e.Node()->Timeout(); });
}

std::string SysError::Message() const {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code_, buf, sizeof buf);
    std::string out = text ? text : "";
    if (out.empty() || out.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(code_);
    // Go spells the system's messages in lower case ("connection refused").
    if (out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    }
    return out;
}

bool SysError::Timeout() const { return code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == ETIMEDOUT; }

Error FromErrno(int code) {
    if (code == 0) return {};
    return Make<SysError>(code);
}

const Error ErrEmptyResult = Sentinel("empty result");
const Error ErrEOF = Sentinel("EOF");
const Error ErrUnexpectedEOF = Sentinel("unexpected EOF");
const Error ErrShortWrite = Sentinel("short write");
const Error ErrClosedPipe = Sentinel("io: read/write on closed pipe");
const Error ErrNoProgress = Sentinel("multiple Read calls return no data or error");

}  // namespace core::errors
