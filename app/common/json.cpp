#include "app/common/json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"

namespace app::common {

namespace {

// Builds the value straight from the parser's events. The library's own builder finds each key of
// an object by a linear search, and its callback form scans the parent after every nested object,
// so a document with one large map (the core's proxies) costs the square of that map's size. Here
// a key is appended; only a large object keeps a hash index of its keys, to catch a repeated key.
// A repeated key keeps its first place and takes the last value, as the library's builder does.
class Builder {
public:
    Builder(Json& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

    bool null() { return Put(nullptr); }
    bool boolean(bool v) { return Put(v); }
    bool number_integer(Json::number_integer_t v) { return Put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
    bool string(Json::string_t& v) { return Put(v); }
    bool binary(Json::binary_t& v) { return Put(std::move(v)); }

    bool start_object(std::size_t) { return Open(Json::value_t::object); }
    bool start_array(std::size_t) { return Open(Json::value_t::array); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(Json::string_t& k) {
        Frame& f = frames_[depth_ - 1];
        auto& items = static_cast<Json::object_t::Container&>(*f.value->get_ptr<Json::object_t*>());
        if (Json* existing = Find(f, items, k)) {
            *existing = nullptr;
            slot_ = existing;
            return true;
        }
        items.emplace_back(k, nullptr);
        if (!f.index.empty()) Insert(f, items, items.size() - 1);
        slot_ = &items.back().second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw enums::FormatError(std::string("invalid JSON: ") + e.what());
    }

private:
    // Below this many keys a linear search is cheaper than hashing.
    static constexpr std::size_t kIndexFrom = 16;

    struct Frame {
        Json* value = nullptr;
        // Open addressing over the object's items: 0 is free, otherwise position + 1.
        std::vector<std::uint32_t> index;
    };
    using Items = Json::object_t::Container;

    template <class V>
    bool Put(V&& v) {
        Place(Json(std::forward<V>(v)));
        return true;
    }

    Json* Place(Json&& v) {
        if (depth_ == 0) {
            root_ = std::move(v);
            return &root_;
        }
        Json* top = frames_[depth_ - 1].value;
        if (top->is_array()) {
            auto& a = *top->get_ptr<Json::array_t*>();
            a.push_back(std::move(v));
            return &a.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool Open(Json::value_t kind) {
        // Refused as it is opened, so a deep document is never built.
        if (depth_ >= static_cast<std::size_t>(maxDepth_))
            throw enums::FormatError("JSON nested deeper than " + std::to_string(maxDepth_) + " levels");
        Json* v = Place(Json(kind));
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.value = v;
        f.index.clear();
        return true;
    }

    bool Close() {
        --depth_;
        return true;
    }

    static std::size_t Hash(const std::string& k) { return std::hash<std::string_view>{}(k); }

    Json* Find(Frame& f, Items& items, const std::string& k) {
        if (f.index.empty()) {
            for (auto& [name, value] : items)
                if (name == k) return &value;
            if (items.size() + 1 >= kIndexFrom) Rehash(f, items, 64);
            return nullptr;
        }
        const std::size_t mask = f.index.size() - 1;
        for (std::size_t i = Hash(k) & mask; f.index[i] != 0; i = (i + 1) & mask) {
            auto& item = items[f.index[i] - 1];
            if (item.first == k) return &item.second;
        }
        return nullptr;
    }

    void Insert(Frame& f, Items& items, std::size_t pos) {
        if (items.size() * 2 > f.index.size()) {
            Rehash(f, items, f.index.size() * 2);
            return;
        }
        const std::size_t mask = f.index.size() - 1;
        std::size_t i = Hash(items[pos].first) & mask;
        while (f.index[i] != 0) i = (i + 1) & mask;
        f.index[i] = static_cast<std::uint32_t>(pos + 1);
    }

    // Indexes every item already in the object (the new one included, once appended).
    static void Rehash(Frame& f, Items& items, std::size_t size) {
        f.index.assign(size, 0);
        const std::size_t mask = size - 1;
        for (std::size_t pos = 0; pos < items.size(); ++pos) {
            std::size_t i = Hash(items[pos].first) & mask;
            while (f.index[i] != 0) i = (i + 1) & mask;
            f.index[i] = static_cast<std::uint32_t>(pos + 1);
        }
    }

    Json& root_;
    int maxDepth_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    Json* slot_ = nullptr;
};

}  // namespace

Json ParseJson(std::string_view text, int maxDepth) {
    Json result;
    Builder builder(result, maxDepth);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        // Thrown outside the parser's error path (a value beyond what the library can hold).
        throw enums::FormatError(std::string("invalid JSON: ") + e.what());
    }
    return result;
}
std::string_view JsonKind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            break;
    }
    return "discarded";
}

}  // namespace app::common
