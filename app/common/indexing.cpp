/*
 * Makes text keys that sort by plain string comparison, so that an item can be placed between two
 * others without renumbering them. A key is an integer part, whose first letter fixes its length,
 * followed by an optional fraction. generateKeyBetween validates its bounds, prefers a
 * neighbouring integer to keep keys short, and turns to Midpoint for a fraction when no integer
 * fits.
 */
#include "app/common/indexing.h"

#include "app/enum/errors.h"

namespace app::common {

const Indexing indexing;

namespace {

// In ascending byte order, so comparing texts compares digits; the order must not change, or
// stored keys would sort differently.
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Not valid as a key by itself, since nothing could be placed before it; with a fraction it is
// allowed.
const std::string kSmallestInteger = "A" + std::string(26, '0');

[[noreturn]] void Fail(const std::string& message) { throw enums::ArgumentError(message); }

int DigitValue(char c) {
    auto at = kDigits.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The length of the integer part that `head` starts.
std::size_t IntegerLength(char head) {
    // Counts the head itself: "a" and "Z" start 2 characters, "b" and "Y" 3, "z" and "A" 27.
    // Longer lower-case integers are larger, longer upper-case ones smaller.
    if (head >= 'a' && head <= 'z') return static_cast<std::size_t>(head - 'a' + 2);
    if (head >= 'A' && head <= 'Z') return static_cast<std::size_t>('Z' - head + 2);
    Fail("Invalid order key head: " + std::string(1, head));
}

std::string IntegerPart(const std::string& key) {
    if (key.empty()) Fail("Invalid order key: " + key);
    const std::size_t n = IntegerLength(key[0]);
    if (n > key.size()) Fail("Invalid order key: " + key);
    return key.substr(0, n);
}

void ValidateKey(const std::string& key) {
    if (key == kSmallestInteger) Fail("Invalid order key: " + key);
    const std::string i = IntegerPart(key);
    for (char c : key.substr(1))
        if (DigitValue(c) < 0) Fail("Invalid order key: " + key);
    const std::string f = key.substr(i.size());
    // A fraction ending in "0" would leave no room: no key sorts between "a1" and "a10".
    if (!f.empty() && f.back() == '0') Fail("Invalid order key: " + key);
}

void ValidateInteger(const std::string& x) {
    if (x.empty() || x.size() != IntegerLength(x[0])) Fail("Invalid integer part of order key: " + x);
}

// Adds one with carry: "a9" gives "aA", "az" gives "b00", "Yzz" gives "Z0" and "Zz" gives "a0".
// None when the largest integer is passed.
std::optional<std::string> Increment(const std::string& x) {
    ValidateInteger(x);
    const char head = x[0];
    std::string digits = x.substr(1);
    bool carry = true;
    for (std::size_t i = digits.size(); carry && i-- > 0;) {
        const int d = DigitValue(digits[i]) + 1;
        if (d == static_cast<int>(kDigits.size())) {
            digits[i] = '0';
        } else {
            digits[i] = kDigits[static_cast<std::size_t>(d)];
            carry = false;
        }
    }
    if (!carry) return head + digits;
    if (head == 'Z') return std::string("a0");
    if (head == 'z') return std::nullopt;
    const char next = static_cast<char>(head + 1);
    // After a full carry the digits are all "0"; one is added or removed to fit the length the new
    // head demands.
    if (next > 'a') {
        digits.push_back('0');
    } else {
        digits.pop_back();
    }
    return next + digits;
}

// The mirror of Increment: "b00" gives "az", "a0" gives "Zz" and "Z0" gives "Yzz". None below the
// smallest integer.
std::optional<std::string> Decrement(const std::string& x) {
    ValidateInteger(x);
    const char head = x[0];
    std::string digits = x.substr(1);
    bool borrow = true;
    for (std::size_t i = digits.size(); borrow && i-- > 0;) {
        const int d = DigitValue(digits[i]) - 1;
        if (d == -1) {
            digits[i] = 'z';
        } else {
            digits[i] = kDigits[static_cast<std::size_t>(d)];
            borrow = false;
        }
    }
    if (!borrow) return head + digits;
    if (head == 'a') return "Z" + std::string(1, kDigits.back());
    if (head == 'A') return std::nullopt;
    const char prev = static_cast<char>(head - 1);
    if (prev < 'Z') {
        digits.push_back('z');
    } else {
        digits.pop_back();
    }
    return prev + digits;
}

// A digit text strictly between a and b (b absent: above every fraction).
std::string Midpoint(const std::string& a, const std::optional<std::string>& b) {
    if (b && a >= *b) Fail("Second order key must be greater than the first: " + a + ", " + *b);
    if ((!a.empty() && a.back() == '0') || (b && !b->empty() && b->back() == '0'))
        Fail("Trailing zeros are not allowed: " + a + ", " + b.value_or(""));
    if (b) {
        // Skips the common prefix, reading a as if padded with zeros. It stops within b, because b
        // is greater than a and does not end in "0".
        std::size_t n = 0;
        while ((n < a.size() ? a[n] : '0') == (*b)[n]) ++n;
        if (n > 0) {
            return b->substr(0, n) + Midpoint(n < a.size() ? a.substr(n) : std::string(), b->substr(n));
        }
    }
    const int dA = a.empty() ? 0 : DigitValue(a[0]);
    const int dB = b && !b->empty() ? DigitValue((*b)[0]) : static_cast<int>(kDigits.size());
    // With room between the first digits, one digit in the middle is enough: "" and no upper bound
    // give (0 + 62 + 1) / 2 = 31, "V".
    if (dB - dA > 1) return std::string(1, kDigits[static_cast<std::size_t>((dA + dB + 1) / 2)]);
    // The first digits are neighbours, but b's digit alone already sorts below b: "4" and "52"
    // give "5".
    if (b && b->size() > 1) return b->substr(0, 1);
    // Otherwise keep a's digit and go above the rest of a: "4" and "5" give "4V", "49" and "5"
    // give "4a".
    return kDigits[static_cast<std::size_t>(dA)] +
           Midpoint(a.empty() ? std::string() : a.substr(1), std::nullopt);
}

}  // namespace

std::string Indexing::generateKeyBetween(const std::optional<std::string>& a,
                                         const std::optional<std::string>& b) const {
    if (a) ValidateKey(*a);
    if (b) ValidateKey(*b);
    if (a && b && *a >= *b) Fail("Second order key must be greater than the first: " + *a + ", " + *b);
    if (!a && !b) return "a0";
    if (!a) {
        const std::string ib = IntegerPart(*b);
        const std::string fb = b->substr(ib.size());
        // No integer lies below this one, so the new key has to differ in its fraction.
        if (ib == kSmallestInteger) return ib + Midpoint("", fb);
        // Dropping the fraction is enough to get below b: "a1V" gives "a1".
        if (ib < *b) return ib;
        auto res = Decrement(ib);
        if (!res) Fail("Cannot decrement any more");
        return *res;
    }
    const std::string ia = IntegerPart(*a);
    const std::string fa = a->substr(ia.size());
    if (!b) {
        auto i = Increment(ia);
        // The next integer is above a whatever its fraction, so "a1V" gives "a2"; only past the
        // largest integer does the fraction grow.
        return i ? *i : ia + Midpoint(fa, std::nullopt);
    }
    const std::string ib = IntegerPart(*b);
    const std::string fb = b->substr(ib.size());
    if (ia == ib) return ia + Midpoint(fa, fb);
    auto i = Increment(ia);
    if (!i) Fail("Cannot increment any more");
    // "a1" and "a3" give "a2". For "a1" and "a2" the next integer is not below b, so the key
    // becomes "a1V".
    if (*i < *b) return *i;
    return ia + Midpoint(fa, std::nullopt);
}

// Appends after the last key each time: "a0", "a1" and so on to "az", then "b00" as the 63rd. For
// n below 1 the list is empty.
std::vector<std::string> Indexing::generateNKeysBetween(int n) const {
    std::vector<std::string> keys;
    if (n < 1) return keys;
    keys.reserve(static_cast<std::size_t>(n));
    keys.push_back(generateKeyBetween(std::nullopt, std::nullopt));
    while (static_cast<int>(keys.size()) < n) keys.push_back(generateKeyBetween(keys.back(), std::nullopt));
    return keys;
}

}  // namespace app::common
