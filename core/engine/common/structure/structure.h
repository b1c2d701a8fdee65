#pragma once

// The option decoder: fills a typed option record from a configuration mapping, field by field,
// guided by each field's key tag in the decoder's namespace ("proxy", "group", "provider",
// "inbound", "obfs").
//
// A record declares its field table once, after the type, in the same namespace:
//
//   struct HttpOption : BasicOption {
//       std::string Name;
//       int Port = 0;
//       bool SkipCertVerify = false;
//       std::optional<std::map<std::string, std::string>> Headers;
//   };
//   ZV_RECORD(HttpOption,
//             ZV_EMBED(BasicOption)
//             ZV_FIELD(Name, "proxy:name")
//             ZV_FIELD(Port, "proxy:port")
//             ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
//             ZV_FIELD(Headers, "proxy:headers,omitempty"))
//
// A tag text holds one "namespace:value" pair per namespace, separated by blanks
// ("group:name proxy:name,omitempty"). The value's first part is the key ("-" never decodes the
// field, empty uses the declared name); "omitempty" makes the key optional, "squash" flattens a
// record field, "remain" collects the keys no other field took. ZV_EMBED names a base class whose
// fields belong to the record; ZV_EMBED_MEMBER does the same for a member; ZV_UNEXPORTED declares
// a field whose key is consumed but never written.
//
// Field types: bool, integers, float, double, std::string, std::vector, std::map and
// std::unordered_map, std::optional (a reference that may be absent), yaml::Value (any value),
// records with a field table, enums, and types with UnmarshalText (a member
// `UnmarshalText(const std::string&)` or a free `UnmarshalText(T&, const std::string&)` found by
// argument-dependent look-up, returning core::Error or core::Result<void>). C++ `int` plays the
// part of the platform-width integer in messages ("int"); its storage keeps C++'s 32 bits.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::structure {

// Replaces whole substrings of a key in one left-to-right pass (Go's strings.Replacer).
class KeyReplacer {
  public:
    explicit KeyReplacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}
    std::string Replace(std::string_view s) const;

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Rewrites every "_" as "-". Built before any decoder runs; read-only afterwards.
extern const KeyReplacer& DefaultKeyNormalizer;

struct DecoderOption {
    std::string TagKey;
    bool WeakTyping = false;
    // Used only in the fall-back key search; null for none.
    const KeyReplacer* KeyNormalizer = nullptr;
};

class Decoder;

namespace detail {
using DecodeFn = Error (*)(const Decoder& d, const std::string& name, const yaml::Value& v, void* slot);
struct RecordInfoTag {};
}  // namespace detail

class RecordInfo;

// One field of a record's table.
struct FieldInfo {
    std::string_view name;  // the declared name
    std::string_view tags;  // "namespace:value" pairs separated by blanks
    bool embedded = false;
    bool assignable = true;
    void* (*slot)(void* record) = nullptr;
    detail::DecodeFn decode = nullptr;
    // The slot's record table, for flattening; null when the slot is not a record.
    const RecordInfo* (*record)() = nullptr;
    std::string_view kindName;

    // The tag value for a namespace; empty when the field has none.
    std::string_view Tag(std::string_view ns) const;
};

class RecordInfo {
  public:
    RecordInfo(std::string name, std::vector<FieldInfo> fields)
        : name_(std::move(name)), fields_(std::move(fields)) {}
    const std::string& Name() const { return name_; }
    const std::vector<FieldInfo>& Fields() const { return fields_; }

  private:
    std::string name_;
    std::vector<FieldInfo> fields_;
};

class Decoder {
  public:
    explicit Decoder(DecoderOption option) : option_(std::move(option)) {}
    const DecoderOption& Option() const { return option_; }

    // Decodes src into *dst under the empty name. Fields whose keys src lacks keep their values,
    // so defaults go into *dst before the call. A null dst is a programming error.
    template <class T>
    Error Decode(const yaml::Value& src, T* dst) const;
    template <class T>
    Error Decode(const yaml::Mapping& src, T* dst) const;
    // A destination that is not a pointer is refused and left alone.
    template <class T>
    requires(!std::is_pointer_v<std::remove_cvref_t<T>> &&
             !std::is_null_pointer_v<std::remove_cvref_t<T>>) Error Decode(const yaml::Value&, T&&)
    const { return errors::New("decode must recive a ptr struct"); }

  private:
    DecoderOption option_;
};

inline Decoder NewDecoder(DecoderOption option) { return Decoder(std::move(option)); }

namespace detail {

// ---- type traits -------------------------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsArray : std::is_array<T> {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept Record = requires {
    ZvRecordInfo(static_cast<const T*>(nullptr));
};

template <class T>
concept MemberUnmarshalText = requires(T& t, const std::string& s) {
    t.UnmarshalText(s);
};
template <class T>
concept FreeUnmarshalText = requires(T& t, const std::string& s) {
    UnmarshalText(t, s);
};
template <class T>
concept TextUnmarshaler = MemberUnmarshalText<T> || FreeUnmarshalText<T>;

template <class T>
concept SignedInt =
    std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
template <class T>
concept UnsignedInt = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

std::string Demangle(const char* name);

template <class T>
std::string TypeName();

template <class T>
std::string_view KindName() {
    if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, int>) {
        return "int";
    } else if constexpr (SignedInt<T>) {
        return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    } else if constexpr (std::is_same_v<T, unsigned>) {
        return "uint";
    } else if constexpr (UnsignedInt<T>) {
        return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    } else if constexpr (std::is_same_v<T, float>) {
        return "float32";
    } else if constexpr (std::is_same_v<T, double>) {
        return "float64";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (IsVector<T>::value) {
        return "slice";
    } else if constexpr (IsArray<T>::value) {
        return "array";
    } else if constexpr (IsMap<T>::value) {
        return "map";
    } else if constexpr (IsOptional<T>::value) {
        return "ptr";
    } else if constexpr (std::is_same_v<T, yaml::Value>) {
        return "interface";
    } else if constexpr (std::is_enum_v<T>) {
        return KindName<std::underlying_type_t<T>>();
    } else if constexpr (Record<T> || std::is_class_v<T>) {
        return "struct";
    } else {
        return "invalid";
    }
}

template <class T>
std::string TypeName() {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        return std::string(KindName<T>());
    } else if constexpr (IsVector<T>::value) {
        return "[]" + TypeName<typename T::value_type>();
    } else if constexpr (IsMap<T>::value) {
        return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
    } else if constexpr (IsOptional<T>::value) {
        return "*" + TypeName<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, yaml::Value>) {
        return "interface {}";
    } else if constexpr (Record<T>) {
        return ZvRecordInfo(static_cast<const T*>(nullptr)).Name();
    } else {
        return Demangle(typeid(T).name());
    }
}

// ---- the internal operations --------------------------------------------------------------------

bool Weak(const Decoder& d);
std::string SourceTypeName(const yaml::Value& v);
std::string SourceKindName(const yaml::Value& v);
Error Unconvertible(const std::string& name, const std::string& typeName, const yaml::Value& v);
Error NotSupported(std::string_view kind);
Error ParseFailure(const std::string& name, const Error& parseError);
Error TextRouteFailure(const std::string& name, const std::string& typeName, const Error& err);
Error NotASlice(const std::string& name);
Error CanNotBeNull(const std::string& name);
Error ExpectedAMap(const std::string& name, const yaml::Value& v);
Error Base64Failure(const std::string& name, const Error& err);
std::string ElementName(const std::string& name, std::size_t index);
std::string EntryName(const std::string& name, const yaml::Value& key);
std::string EntryInvalid(const std::string& entryName);
Error JoinMessages(const std::vector<std::string>& messages);

// Signed and unsigned results of the weak conversions; -1 on a text that does not parse.
Result<std::int64_t> ParseIntText(const std::string& s, int bits);
Result<std::uint64_t> ParseUintText(const std::string& s, int bits);
Result<double> ParseFloatText(const std::string& s, int bits);
std::int64_t TruncateToInt(double f);
std::uint64_t TruncateToUint(double f);
// The decodeString rules; nullopt when the value has no text form.
std::optional<std::string> ToText(const Decoder& d, const yaml::Value& v);
Result<std::string> DecodeBase64Std(const std::string& s);

Error decodeStructFromMap(const Decoder& d, const std::string& name, const yaml::Mapping& m, void* record,
                          const RecordInfo& info);

template <class T>
Error decode(const Decoder& d, const std::string& name, const yaml::Value& v, T& out);

template <class T>
Error decodeTextUnmarshaller(const Decoder& d, const std::string& name, const yaml::Value& v, T& out,
                             bool* handled) {
    *handled = false;
    std::optional<std::string> text = ToText(d, v);
    if (!text) return Error();
    *handled = true;
    Error err;
    auto call = [&](auto&& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Error>) {
            err = r;
        } else if constexpr (requires { r.Err(); }) {
            err = r.Err();
        } else if constexpr (std::is_same_v<R, bool>) {
            if (!r) err = errors::New("invalid text");
        }
    };
    if constexpr (MemberUnmarshalText<T>) {
        if constexpr (std::is_void_v<decltype(out.UnmarshalText(*text))>) {
            out.UnmarshalText(*text);
        } else {
            call(out.UnmarshalText(*text));
        }
    } else {
        if constexpr (std::is_void_v<decltype(UnmarshalText(out, *text))>) {
            UnmarshalText(out, *text);
        } else {
            call(UnmarshalText(out, *text));
        }
    }
    if (err) return TextRouteFailure(name, TypeName<T>(), err);
    return Error();
}

template <class T>
Error decodeBool(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (v.IsBool()) {
        out = v.AsBool();
    } else if (Weak(d) && v.IsInt()) {
        out = v.AsInt() != 0;
    } else if (Weak(d) && v.IsUint()) {
        out = v.AsUint() != 0;
    } else {
        return Unconvertible(name, TypeName<T>(), v);
    }
    return Error();
}

template <class T>
Error decodeInt(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (v.IsInt()) {
        out = static_cast<T>(v.AsInt());
    } else if (Weak(d) && v.IsUint()) {
        out = static_cast<T>(static_cast<std::int64_t>(v.AsUint()));
    } else if (Weak(d) && v.IsFloat()) {
        out = static_cast<T>(TruncateToInt(v.AsFloat()));
    } else if (Weak(d) && v.IsString()) {
        auto r = ParseIntText(v.AsString(), static_cast<int>(sizeof(T) * 8));
        if (!r) return ParseFailure(name, r.Err());
        out = static_cast<T>(*r);
    } else {
        return Unconvertible(name, TypeName<T>(), v);
    }
    return Error();
}

template <class T>
Error decodeUint(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (v.IsUint()) {
        out = static_cast<T>(v.AsUint());
    } else if (Weak(d) && v.IsInt()) {
        out = static_cast<T>(static_cast<std::uint64_t>(v.AsInt()));
    } else if (Weak(d) && v.IsFloat()) {
        out = static_cast<T>(TruncateToUint(v.AsFloat()));
    } else if (Weak(d) && v.IsString()) {
        auto r = ParseUintText(v.AsString(), static_cast<int>(sizeof(T) * 8));
        if (!r) return ParseFailure(name, r.Err());
        out = static_cast<T>(*r);
    } else {
        return Unconvertible(name, TypeName<T>(), v);
    }
    return Error();
}

template <class T>
Error decodeFloat(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (v.IsFloat()) {
        out = static_cast<T>(v.AsFloat());
    } else if (v.IsUint()) {
        out = static_cast<T>(v.AsUint());
    } else if (Weak(d) && v.IsInt()) {
        out = static_cast<T>(v.AsInt());
    } else if (Weak(d) && v.IsString()) {
        auto r = ParseFloatText(v.AsString(), sizeof(T) == 4 ? 32 : 64);
        if (!r) return ParseFailure(name, r.Err());
        out = static_cast<T>(*r);
    } else {
        return Unconvertible(name, TypeName<T>(), v);
    }
    return Error();
}

inline Error decodeString(const Decoder& d, const std::string& name, const yaml::Value& v, std::string& out) {
    std::optional<std::string> text = ToText(d, v);
    if (!text) return Unconvertible(name, "string", v);
    out = std::move(*text);
    return Error();
}

template <class T>
Error decodeSlice(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, std::uint8_t>) {
        if (v.IsString()) {
            auto bytes = DecodeBase64Std(v.AsString());
            if (!bytes) return Base64Failure(name, bytes.Err());
            out.assign(bytes->begin(), bytes->end());
            return Error();
        }
    }
    if (!v.IsSequence()) return NotASlice(name);
    const yaml::Sequence& seq = v.AsSequence();
    T fresh;
    fresh.reserve(seq.size());
    for (std::size_t i = 0; i < seq.size(); i++) {
        const std::string elemName = ElementName(name, i);
        E elem{};
        if (seq[i].IsNull()) {
            if (!Weak(d) && !IsVector<E>::value && !IsMap<E>::value) return CanNotBeNull(elemName);
        } else if (Error err = decode(d, elemName, seq[i], elem)) {
            return err;
        }
        fresh.push_back(std::move(elem));
    }
    out = std::move(fresh);
    return Error();
}

template <class T>
Error decodeMapFromMap(const Decoder& d, const std::string& name, const yaml::Mapping& m, T& out) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    std::vector<std::string> messages;
    for (const yaml::Mapping::Entry& e : m) {
        const std::string entryName = EntryName(name, e.key);
        K key{};
        if (Error err = decode(d, entryName, e.key, key)) {
            messages.push_back(err.Message());
            continue;
        }
        if (e.value.IsNull()) {
            messages.push_back(EntryInvalid(entryName));
            continue;
        }
        V value{};
        if (Error err = decode(d, entryName, e.value, value)) {
            messages.push_back(err.Message());
            continue;
        }
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return JoinMessages(messages);
}

template <class T>
Error decodeMap(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (!v.IsMapping()) return ExpectedAMap(name, v);
    return decodeMapFromMap(d, name, v.AsMapping(), out);
}

template <class T>
Error decodeStruct(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (!v.IsMapping()) return ExpectedAMap(name, v);
    if constexpr (Record<T>) {
        return decodeStructFromMap(d, name, v.AsMapping(), &out,
                                   ZvRecordInfo(static_cast<const T*>(nullptr)));
    } else {
        return Error();  // a type without a field table has nothing the decoder may assign
    }
}

template <class T>
Error decode(const Decoder& d, const std::string& name, const yaml::Value& v, T& out) {
    if (v.IsNull()) return Error();
    if constexpr (IsOptional<T>::value) {
        if (!out) out.emplace();
        return decode(d, name, v, *out);
    } else {
        if constexpr (TextUnmarshaler<T>) {
            bool handled = false;
            Error err = decodeTextUnmarshaller(d, name, v, out, &handled);
            if (handled) return err;
        }
        if constexpr (std::is_same_v<T, bool>) {
            return decodeBool(d, name, v, out);
        } else if constexpr (SignedInt<T>) {
            return decodeInt(d, name, v, out);
        } else if constexpr (UnsignedInt<T>) {
            return decodeUint(d, name, v, out);
        } else if constexpr (std::is_floating_point_v<T>) {
            return decodeFloat(d, name, v, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return decodeString(d, name, v, out);
        } else if constexpr (std::is_enum_v<T>) {
            // An enumeration is an integer kind under its own type name.
            if (v.IsBool() || v.IsSequence() || v.IsMapping()) return Unconvertible(name, TypeName<T>(), v);
            std::underlying_type_t<T> raw = static_cast<std::underlying_type_t<T>>(out);
            Error err = decode(d, name, v, raw);
            if (!err) out = static_cast<T>(raw);
            return err;
        } else if constexpr (IsVector<T>::value) {
            return decodeSlice(d, name, v, out);
        } else if constexpr (IsMap<T>::value) {
            return decodeMap(d, name, v, out);
        } else if constexpr (std::is_same_v<T, yaml::Value>) {
            out = v;  // setInterface
            return Error();
        } else if constexpr (IsArray<T>::value) {
            return NotSupported(KindName<T>());
        } else if constexpr (std::is_class_v<T>) {
            return decodeStruct(d, name, v, out);
        } else {
            return NotSupported(KindName<T>());
        }
    }
}

template <class T>
Error DecodeErased(const Decoder& d, const std::string& name, const yaml::Value& v, void* slot) {
    return decode(d, name, v, *static_cast<T*>(slot));
}

template <class T>
const RecordInfo* RecordOf() {
    if constexpr (Record<T>) {
        return &ZvRecordInfo(static_cast<const T*>(nullptr));
    } else {
        return nullptr;
    }
}

template <class M>
struct MemberType;
template <class C, class M>
struct MemberType<M C::*> {
    using type = M;
};

template <class Self, auto Ptr>
FieldInfo Field(std::string_view name, std::string_view tags, bool assignable = true) {
    using M = typename MemberType<decltype(Ptr)>::type;
    FieldInfo f;
    f.name = name;
    f.tags = tags;
    f.assignable = assignable;
    f.slot = [](void* r) -> void* { return &(static_cast<Self*>(r)->*Ptr); };
    f.decode = &DecodeErased<M>;
    f.record = &RecordOf<M>;
    f.kindName = KindName<M>();
    return f;
}

template <class Self, auto Ptr>
FieldInfo EmbeddedMember(std::string_view name) {
    FieldInfo f = Field<Self, Ptr>(name, "");
    f.embedded = true;
    return f;
}

template <class Self, class Base>
FieldInfo Embedded(std::string_view name) {
    static_assert(std::is_base_of_v<Base, Self>, "ZV_EMBED names a base class of the record");
    FieldInfo f;
    f.name = name;
    f.embedded = true;
    f.slot = [](void* r) -> void* { return static_cast<Base*>(static_cast<Self*>(r)); };
    f.decode = &DecodeErased<Base>;
    f.record = &RecordOf<Base>;
    f.kindName = "struct";
    return f;
}

}  // namespace detail

template <class T>
Error Decoder::Decode(const yaml::Value& src, T* dst) const {
    if (dst == nullptr) std::abort();
    return detail::decode(*this, std::string(), src, *dst);
}

template <class T>
Error Decoder::Decode(const yaml::Mapping& src, T* dst) const {
    if constexpr (detail::Record<T> && !detail::TextUnmarshaler<T>) {
        // What decoding the mapping as a value comes to, without copying it into one.
        if (dst == nullptr) std::abort();
        return detail::decodeStructFromMap(*this, std::string(), src, dst,
                                           ZvRecordInfo(static_cast<const T*>(nullptr)));
    } else {
        return Decode(yaml::Value(src), dst);
    }
}

}  // namespace core::structure

// Declares the field table of Type; write it after the type, in the type's namespace.
#define ZV_RECORD(Type, ...)                                                                 \
    [[maybe_unused]] inline const ::core::structure::RecordInfo& ZvRecordInfo(const Type*) { \
        using ZvSelf = Type;                                                                 \
        /* never destroyed: a background worker may still decode while the process exits */  \
        static const auto* info = new ::core::structure::RecordInfo(#Type, {__VA_ARGS__});   \
        return *info;                                                                        \
    }
#define ZV_FIELD(member, tags) ::core::structure::detail::Field<ZvSelf, &ZvSelf::member>(#member, tags),
#define ZV_UNEXPORTED(member, tags) \
    ::core::structure::detail::Field<ZvSelf, &ZvSelf::member>(#member, tags, false),
#define ZV_EMBED(Base) ::core::structure::detail::Embedded<ZvSelf, Base>(#Base),
#define ZV_EMBED_MEMBER(member) ::core::structure::detail::EmbeddedMember<ZvSelf, &ZvSelf::member>(#member),
