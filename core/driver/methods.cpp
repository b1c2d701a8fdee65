// Calls and answers: decoding a call and its arguments, answering once, the method table and the
// guards that turn an exception inside a handler into an answer.

#include <unistd.h>

#include <map>

#include "core/driver/internal.h"
#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/runtime/task.h"

namespace asio = boost::asio;

namespace core::driver {

namespace {

// Go's decoder replaces each byte of invalid UTF-8 in a text with U+FFFD; nlohmann refuses it, so
// a payload with such bytes is mended first (copied only then).
bool validUTF8At(std::string_view s, size_t i, size_t* len) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return *len = 1, true;
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, cp = c & 0x07;
    } else {
        return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
        auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xc0) != 0x80) return false;
        cp = cp << 6 | (d & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        return false;
    }
    *len = n;
    return true;
}

std::optional<std::string> mendUTF8(std::string_view s) {
    size_t i = 0, len = 0;
    while (i < s.size() && validUTF8At(s, i, &len)) i += len;
    if (i == s.size()) return std::nullopt;
    std::string out(s.substr(0, i));
    while (i < s.size()) {
        if (validUTF8At(s, i, &len)) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xef\xbf\xbd");
            i++;
        }
    }
    return out;
}

std::string kindOf(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        case json::value_t::null:
            return "null";
        default:
            return "number";
    }
}

Error unmarshalTypeError(const json& v, std::string_view goType) {
    std::string kind = kindOf(v);
    if (kind == "number" && v.is_number_float()) kind = "number " + v.dump();
    return errors::New(gofmt::Sprintf("json: cannot unmarshal %s into Go value of type %s", kind, goType));
}

// Decodes the named fields of an object; a field's type error names the record and the key.
struct fieldDecoder {
    fieldDecoder(const json& o, std::string_view r) : obj(o), record(r) {}
    const json& obj;
    std::string_view record;
    Error err;

    template <class T>
    fieldDecoder& field(std::string_view key, T& target) {
        if (err) return *this;
        if (const json* v = fieldOf(obj, key)) {
            if (Error e = decodeJSON(*v, target)) {
                std::string msg = e.Message();
                const std::string_view prefix = "json: cannot unmarshal ";
                auto into = msg.find(" into Go value of type ");
                if (msg.starts_with(prefix) && into != std::string::npos) {
                    err = errors::New(gofmt::Sprintf(
                        "json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                        msg.substr(prefix.size(), into - prefix.size()), record, key, msg.substr(into + 23)));
                } else {
                    err = e;
                }
            }
        }
        return *this;
    }
};

Error objectOrNull(const json& v, std::string_view goType, bool* isNull) {
    *isNull = v.is_null();
    if (v.is_null() || v.is_object()) return {};
    return unmarshalTypeError(v, goType);
}

struct methodTable {
    std::mutex mu;  // guards entries while the table is built; read-only afterwards
    std::map<std::string, methodHandler, std::less<>> entries;
    bool built = false;
};
methodTable& table() {
    static auto* t = new methodTable();
    return *t;
}

}  // namespace

// ---- decoding ----

const json* fieldOf(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i) {
        const std::string& k = i.key();
        if (k.size() != key.size()) continue;
        bool same = true;
        for (size_t n = 0; n < k.size() && same; n++)
            same = std::tolower(static_cast<unsigned char>(k[n])) ==
                   std::tolower(static_cast<unsigned char>(key[n]));
        if (same) return &*i;
    }
    return nullptr;
}

Error decodeJSON(const json& v, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return unmarshalTypeError(v, "string");
    out = v.get<std::string>();
    return {};
}
Error decodeJSON(const json& v, bool& out) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return unmarshalTypeError(v, "bool");
    out = v.get<bool>();
    return {};
}
Error decodeJSON(const json& v, int64_t& out) {
    if (v.is_null()) return {};
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        out = static_cast<int64_t>(v.get<uint64_t>());
        return {};
    }
    if (v.is_number()) {
        return errors::New(
            gofmt::Sprintf("json: cannot unmarshal number %s into Go value of type int64", v.dump()));
    }
    return unmarshalTypeError(v, "int64");
}
Error decodeJSON(const json& v, InitParams& out) {
    bool null = false;
    if (Error e = objectOrNull(v, "driver.InitParams", &null); e || null) return e;
    return fieldDecoder{v, "InitParams"}.field("home-dir", out.HomeDir).field("version", out.Version).err;
}
Error decodeJSON(const json& v, SetupParams& out) {
    bool null = false;
    if (Error e = objectOrNull(v, "driver.SetupParams", &null); e || null) return e;
    if (const json* m = fieldOf(v, "selected-map")) {
        if (!m->is_null() && !m->is_object()) {
            return errors::New(
                gofmt::Sprintf("json: cannot unmarshal %s into Go struct field SetupParams.selected-map of "
                               "type map[string]string",
                               kindOf(*m)));
        }
        if (m->is_object()) {
            for (auto it = m->begin(); it != m->end(); ++it) {
                std::string value;
                if (!it->is_string() && !it->is_null()) {
                    return errors::New(
                        gofmt::Sprintf("json: cannot unmarshal %s into Go struct field "
                                       "SetupParams.selected-map of type string",
                                       kindOf(*it)));
                }
                if (it->is_string()) value = it->get<std::string>();
                out.SelectedMap[it.key()] = value;
            }
        }
    }
    return fieldDecoder{v, "SetupParams"}.field("test-url", out.TestURL).err;
}
Error decodeJSON(const json& v, ChangeProxyParams& out) {
    bool null = false;
    if (Error e = objectOrNull(v, "driver.ChangeProxyParams", &null); e || null) return e;
    return fieldDecoder{v, "ChangeProxyParams"}
        .field("group-name", out.GroupName)
        .field("proxy-name", out.ProxyName)
        .err;
}
Error decodeJSON(const json& v, TestDelayParams& out) {
    bool null = false;
    if (Error e = objectOrNull(v, "driver.TestDelayParams", &null); e || null) return e;
    return fieldDecoder{v, "TestDelayParams"}
        .field("proxy-name", out.ProxyName)
        .field("test-url", out.TestURL)
        .field("timeout", out.Timeout)
        .err;
}
Error decodeJSON(const json& v, SideLoadParams& out) {
    bool null = false;
    if (Error e = objectOrNull(v, "driver.SideLoadParams", &null); e || null) return e;
    return fieldDecoder{v, "SideLoadParams"}
        .field("providerName", out.ProviderName)
        .field("data", out.Data)
        .err;
}

Result<json> parseArguments(const MethodCall& call) {
    if (call.arguments.is_null()) return errors::New("missing arguments");
    return call.arguments;
}

namespace {

// The parser's message quotes the token it stopped in, which can be a whole string of the frame (a
// password deep inside it): the position says where, so the token is left out.
std::string withoutLastToken(std::string_view what) {
    constexpr std::string_view kToken = "; last read: '", kExpected = "'; expected ";
    const size_t token = what.find(kToken);
    if (token == std::string_view::npos) return std::string(what);
    std::string out(what.substr(0, token));
    // What follows the token is the parser's own text, so the last such mark is the real one.
    if (size_t expected = what.rfind(kExpected); expected != std::string_view::npos && expected > token)
        out += what.substr(expected + 1);
    return out;
}

}  // namespace

Result<MethodCall> decodeMethodCall(std::string_view payload) {
    if (payload.empty()) return errors::New("unexpected end of JSON input");
    auto mended = mendUTF8(payload);
    if (mended) payload = *mended;
    json doc = json::parse(payload, nullptr, false);
    if (doc.is_discarded()) {
        try {
            json ignored = json::parse(payload);
            (void)ignored;
        } catch (const std::exception& e) {
            return errors::New("invalid JSON: " + withoutLastToken(e.what()));
        }
        return errors::New("invalid JSON");
    }
    if (!doc.is_object()) return unmarshalTypeError(doc, "driver.MethodCall");
    MethodCall call;
    Error err = fieldDecoder{doc, "MethodCall"}.field("id", call.id).field("method", call.method).err;
    if (err) return err;
    if (const json* args = fieldOf(doc, "arguments")) call.arguments = std::move(*const_cast<json*>(args));
    return call;
}

// ---- answers ----

Result<std::string> MethodResponse::JSON(const std::string& id, const json& result, const json* error) {
    // A result is written where it stands: a large listing is not copied into a wrapping document.
    if (!error) {
        auto text = gofmt::MarshalJSON(result);
        if (!text) return text.Err();
        return JSONWithResultText(id, *text);
    }
    json doc = json::object();
    if (!id.empty()) doc["id"] = id;
    doc["result"] = nullptr;
    doc["error"] = *error;
    return gofmt::MarshalJSON(doc);
}

std::string MethodResponse::JSONWithResultText(const std::string& id, std::string_view resultText) {
    std::string out;
    out.reserve(resultText.size() + id.size() + 24);
    out += '{';
    if (!id.empty()) {
        out += "\"id\":";
        gofmt::AppendJSONString(out, id);
        out += ',';
    }
    out += "\"result\":";
    out += resultText;
    out += '}';
    return out;
}

void MethodResponse::sendText(const json& result, const json* error) const {
    auto text = JSON(id_, result, error);
    if (!text) {
        logError("MethodResponse marshal error: id=%s err=%v", id_, text.Err());
        return;
    }
    sendPayload(std::move(*text));
}

void MethodResponse::sendPayload(std::string payload) const {
    // The write may wait on the app for up to 10 s; the loops must not.
    asio::post(runtime::BlockingPool(), [payload = std::move(payload), slot = slot_] { send(payload); });
}

void MethodResponse::success(json result) const {
    bool expected = false;
    if (!answered_ || !answered_->compare_exchange_strong(expected, true)) return;
    sendText(result, nullptr);
}

void MethodResponse::successJSON(std::string resultText) const {
    bool expected = false;
    if (!answered_ || !answered_->compare_exchange_strong(expected, true)) return;
    sendPayload(JSONWithResultText(id_, resultText));
}

void MethodResponse::failure(std::string code, std::string message, json details) const {
    bool expected = false;
    if (!answered_ || !answered_->compare_exchange_strong(expected, true)) return;
    json error = json::object();
    error["code"] = std::move(code);
    error["message"] = std::move(message);
    error["details"] = std::move(details);
    sendText(nullptr, &error);
}

void MethodResponse::notImplemented(const std::string& method) const {
    failure("not_implemented", "unknown method: " + method);
}

// ---- guards ----

namespace {

std::string describePanic(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

Task<void> guardedAsync(MethodResponse resp, std::function<Task<void>()> work) {
    std::exception_ptr panic;
    try {
        co_await work();
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) {
        std::string what = describePanic(panic);
        // No stack trace is to be had here; the report carries the failure alone.
        logError("panic in async handler: %v", what);
        resp.failure("internal_error", "internal panic: " + what);
    }
}

Task<void> guardedDetached(std::string name, std::function<Task<void>()> work) {
    std::exception_ptr panic;
    try {
        co_await work();
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) logError("panic in %s: %v", name, describePanic(panic));
}

}  // namespace

void safeGo(const MethodResponse& resp, std::function<Task<void>()> work) {
    runtime::Spawn(guardedAsync(resp, std::move(work)));
}

void safeGoDetached(std::string name, std::function<Task<void>()> work) {
    runtime::Spawn(guardedDetached(std::move(name), std::move(work)));
}

// ---- the table ----

void registerMethod(const std::string& name, methodHandler handler) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    if (!t.entries.emplace(name, std::move(handler)).second) {
        writeStderr(gofmt::Sprintf("duplicate handler for method %s\n", name));
        _exit(2);
    }
}

void initMethodTable() {
    auto& t = table();
    {
        std::lock_guard lock(t.mu);
        if (t.built) return;
        t.built = true;
    }
    registerCoreMethods();
    registerConfigMethods();
    registerProxyMethods();
    registerProviderMethods();
    registerMiscMethods();
}

size_t methodCount() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    return t.entries.size();
}

Task<void> handleMethodCall(MethodCall call, MethodResponse resp) {
    if (call.method == "crash") {
        writeStderr("handle invoke crash\n");
        _exit(2);
    }
    std::exception_ptr panic;
    try {
        const methodHandler* handler = nullptr;
        {
            auto& t = table();
            std::lock_guard lock(t.mu);
            auto it = t.entries.find(call.method);
            if (it != t.entries.end()) handler = &it->second;
        }
        if (handler) {
            co_await (*handler)(call, resp);
        } else {
            resp.notImplemented(call.method);
        }
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) {
        std::string what = describePanic(panic);
        logError("panic in handleMethodCall(%s): %v", call.method, what);
        resp.failure("internal_error", "internal panic: " + what);
    }
}

}  // namespace core::driver
