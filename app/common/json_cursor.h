#pragma once

// A reader that walks JSON text in place, for answers too large to be worth a document (the core's
// connections). It takes only the plain form: texts (escapes and valid UTF-8 included), integers of
// at most 18 digits, literals, and nesting of at most kMaxDepth levels. Anything else (a syntax
// error, a fraction or an exponent, a longer integer, deeper nesting, a control byte in a text)
// throws `JsonCursor::NotPlain`: the caller then hands the whole text to ParseJson, which decides
// exactly as for any other text. So the cursor never accepts what ParseJson refuses.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::common {

class JsonCursor {
  public:
    struct NotPlain : std::exception {
        const char* what() const noexcept override { return "JSON text outside the plain form"; }
    };
    static constexpr int kMaxDepth = 64;

    explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The first byte of the next value (or delimiter), after white space; 0 at the end.
    char peek() {
        skipSpace();
        return p_ < end_ ? *p_ : '\0';
    }
    // Takes `c` as the next token.
    void expect(char c) {
        if (peek() != c) throw NotPlain();
        ++p_;
    }
    // Takes `c` when it is the next token.
    bool consume(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }
    // Takes `null` when it is the next value.
    bool consumeNull();

    // Walks an object: call after '{' was taken; gives each key in turn (into `key`) with the
    // colon taken, false after the closing brace.
    bool nextKey(std::string& key, bool& first);
    // Walks an array: call after '[' was taken; true while another element follows.
    bool nextElement(bool& first);

    void readString(std::string& out);
    std::int64_t readInt();
    // Steps over one value of any kind, checking its form.
    void skipValue() { skip(0); }
    // Only white space is left.
    void expectEnd() {
        if (peek() != '\0' || p_ != end_) throw NotPlain();
    }

  private:
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    void skip(int depth);
    void literal(std::string_view word);

    const char* p_;
    const char* end_;
};

}  // namespace app::common
