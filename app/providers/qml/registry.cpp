/*
 * Gives views the state of providers as QVariants that follow the container. Registry::state finds
 * a catalogue entry by name, reads its parameter text, turns the view's value into a typed
 * Argument and builds a Key from it. The Key's text indexes the ProviderState objects, so views
 * asking for the same provider and argument share one. That object reads the state's whole JSON
 * form again at each notice from the container, and ToVariant converts it. An unknown name or an
 * argument that doesn't fit gives a null pointer, not an exception.
 */
#include "app/providers/qml/registry.h"

#include <QVariantList>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/models/record.h"
#include "app/models/state.h"
#include "app/providers/catalogue.h"

namespace app::providers::qml {

QVariant ToVariant(const common::Json& j) {
    if (j.is_null()) return {};
    if (j.is_boolean()) return j.get<bool>();
    // Must come before the is_number test, which is true for integers as well. As text,
    // 9007199254740993 keeps its last digit, which a QML number would lose.
    if (j.is_number_integer() || j.is_number_unsigned()) return QString::fromStdString(j.dump());
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return QString::fromStdString(j.get<std::string>());
    if (j.is_array()) {
        QVariantList l;
        for (const auto& x : j) l.push_back(ToVariant(x));
        return l;
    }
    QVariantMap m;
    for (auto it = j.begin(); it != j.end(); ++it)
        m.insert(QString::fromStdString(it.key()), ToVariant(it.value()));
    return m;
}

ProviderState::ProviderState(Container& container, Key key, QObject* parent)
    : QObject(parent), container_(container), key_(std::move(key)) {
    // Filled before subscribing, so the object has a value from the start, without a signal for
    // it.
    refresh();
    sub_ = container_.listenAny(key_, [this] {
        refresh();
        emit valueChanged();
    });
}

void ProviderState::refresh() {
    try {
        value_ = ToVariant(container_.readJson(key_));
    } catch (const std::exception& e) {
        // A failed read becomes a map with just an "error" entry, so the exception doesn't travel
        // into Qt's signal handling or the view.
        QVariantMap error;
        error.insert("error", QString::fromUtf8(e.what()));
        value_ = error;
    }
}

Registry::Registry(Container& container, QObject* parent) : QObject(parent), container_(container) {}

namespace {

// One parameter of a family as the catalogue spells it ("testUrl: text?, none by default"): its
// name when it is passed by name, its type, and whether it has a default.
struct Parameter {
    std::string name;
    std::string type;
    bool hasDefault = false;
};

std::string Trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

// The pieces point into the given text and are valid only as long as it is. Empty pieces are kept:
// "a,,b" gives three, and an empty text gives one.
std::vector<std::string_view> Split(std::string_view s, char by) {
    std::vector<std::string_view> out;
    for (std::size_t at; (at = s.find(by)) != std::string_view::npos; s.remove_prefix(at + 1))
        out.push_back(s.substr(0, at));
    out.push_back(s);
    return out;
}

// Several parameters are separated by ";" when some are named, else by ","; a piece without ":"
// after a "," only qualifies the parameter before it ("optional", "none by default").
std::vector<Parameter> ParametersOf(std::string_view text) {
    std::vector<Parameter> out;
    // "id: int; testUrl: text?, none by default" is cut at the ";" into two parameters, the second
    // with the name testUrl, the type "text?" and a default.
    const bool named = text.find(';') != std::string_view::npos;
    for (std::string_view piece : Split(text, named ? ';' : ',')) {
        const auto colon = piece.find(':');
        // "text?, none by default" is cut at the comma; its second piece has no colon, so it only
        // sets hasDefault on the first. The first piece may lack a colon too, which is why out
        // must not be empty here.
        if (colon == std::string_view::npos && !named && !out.empty()) {
            out.back().hasDefault |= piece.find("by default") != std::string_view::npos;
            continue;
        }
        Parameter p;
        std::string_view rest = colon == std::string_view::npos ? piece : piece.substr(colon + 1);
        // Without a ";" the name stays empty, even if the text spells one.
        if (named && colon != std::string_view::npos) p.name = Trimmed(piece.substr(0, colon));
        const auto comma = rest.find(',');
        p.type = Trimmed(rest.substr(0, comma));
        p.hasDefault = comma != std::string_view::npos && rest.find("by default") != std::string_view::npos;
        out.push_back(std::move(p));
    }
    return out;
}

// A value left undefined in QML arrives invalid, and null arrives as a null variant.
bool IsNone(const QVariant& v) { return !v.isValid() || v.isNull(); }

std::int64_t IntegerOf(const QVariant& v) {
    bool ok = false;
    // Going through text accepts both "7" and a whole number from QML; "1.5" or an empty text
    // throws, which Registry::state turns into a null pointer.
    const qlonglong n = v.toString().toLongLong(&ok);
    if (!ok) throw std::invalid_argument("not an integer: " + v.toString().toStdString());
    return n;
}

template <class E>
Argument EnumOf(const QVariant& v) {
    const auto e = enums::FromName<E>(v.toString().toStdString());
    if (!e) throw std::invalid_argument("not a value of the enumeration: " + v.toString().toStdString());
    return Argument::of(*e);
}

// A family's argument from a view's value, by the parameter's type. Integers (ids, colours) come as
// text, so that 64-bit values keep every digit.
Argument ArgumentOf(const std::string& type, const QVariant& v) {
    const bool optional = !type.empty() && type.back() == '?';
    const std::string base = optional ? type.substr(0, type.size() - 1) : type;
    if (optional && IsNone(v)) {
        // A missing value still carries its type, so the provider's body finds the optional it
        // asks for.
        if (base == "int" || base == "colour") return Argument::of(std::optional<std::int64_t>());
        if (base == "text") return Argument::of(std::optional<std::string>());
    }
    if (base == "int" || base == "colour") {
        const std::int64_t n = IntegerOf(v);
        // "int?" and "int" give arguments of different C++ types, even for the same number, to
        // match what the body reads.
        return optional ? Argument::of(std::optional<std::int64_t>(n)) : Argument::of(n);
    }
    if (base == "text") {
        std::string t = v.toString().toStdString();
        return optional ? Argument::of(std::optional<std::string>(std::move(t))) : Argument::of(std::move(t));
    }
    if (base == "bool") return Argument::of(v.toBool());
    if (base == "list of text") {
        std::vector<std::string> items;
        for (const QVariant& x : v.toList()) items.push_back(x.toString().toStdString());
        return Argument::of(models::StrList(std::move(items)));
    }
    if (base == "brightness") return EnumOf<models::Brightness>(v);
    if (base == "LoadingTag") return EnumOf<models::LoadingTag>(v);
    if (base == "QueryTag") return EnumOf<models::QueryTag>(v);
    if (base == "HotAction") return EnumOf<models::HotAction>(v);
    throw std::invalid_argument("no view form for a parameter of type " + type);
}

// The declared default of a parameter left out ("none by default", "false by default").
Argument DefaultOf(const Parameter& p) {
    if (p.type == "bool") return Argument::of(false);
    // An empty variant gives none for "int?" or "text?", but throws for a plain "int", which has
    // no value to stand in.
    return ArgumentOf(p.type, QVariant());
}

Argument FamilyArgument(std::string_view parameters, const QVariant& argument) {
    const auto params = ParametersOf(parameters);
    // A single parameter takes the view's value as it is, not wrapped in a list.
    if (params.size() == 1) return IsNone(argument) && params[0].hasDefault ? DefaultOf(params[0])
                                                                            : ArgumentOf(params[0].type, argument);
    const QVariantList values = argument.toList();
    if (values.size() > static_cast<qsizetype>(params.size()))
        throw std::invalid_argument("more values than the family takes");
    std::vector<Argument::Field> fields;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Values go by position, so only trailing ones can be left out. With "id: int; testUrl:
        // text?, none by default", the list ["7"] gives id 7 and no testUrl. A null inside the
        // list counts as given and is converted by its type.
        const bool given = static_cast<qsizetype>(i) < values.size();
        if (!given && !params[i].hasDefault) throw std::invalid_argument("a required value is missing");
        fields.push_back({params[i].name, given ? ArgumentOf(params[i].type, values[static_cast<qsizetype>(i)])
                                                : DefaultOf(params[i])});
    }
    return Argument::record(std::move(fields));
}

}  // namespace

ProviderState* Registry::state(const QString& name, const QVariant& argument) {
    const auto* entry = catalogue::find(name.toStdString());
    if (!entry) return nullptr;
    Key key{&entry->def(), {}};
    // For a provider without parameters, a value passed by the view is ignored.
    if (!entry->parameters.empty()) {
        try {
            key.argument = FamilyArgument(entry->parameters, argument);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    const std::string id = key.toString();
    auto it = states_.find(id);
    if (it != states_.end()) return it->second;
    // The registry as parent owns the object and keeps the QML engine from collecting it, which
    // would leave a dangling pointer in states_. Entries are not removed here, so a state stays
    // subscribed after its views are gone.
    auto* s = new ProviderState(container_, key, this);
    states_.emplace(id, s);
    return s;
}

}  // namespace app::providers::qml
