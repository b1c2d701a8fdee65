// The hand-written half of AppLocalizations: loading, the current instances and the QML glue.
#include <QtQml/qqml.h>
#include <QCoreApplication>
#include <QJSEngine>
#include <QThread>
#include <QVariant>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "app/l10n/lookup.h"
#include "app_localizations.h"

namespace app::l10n {

namespace {

struct Instances {
    std::mutex mutex;
    std::vector<AppLocalizations*> live;
    std::shared_ptr<AppLocalizations> current;
};

Instances& instances() {
    static Instances i;
    return i;
}

}  // namespace

Arg::Arg(double n) : number_(n) {
    if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 1e15) {
        text_ = std::to_string(static_cast<long long>(n));
    } else if (std::isnan(n)) {
        text_ = "NaN";
    } else if (std::isinf(n)) {
        text_ = n > 0 ? "Infinity" : "-Infinity";
    } else {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
        text_.assign(buffer, ec == std::errc() ? end : buffer);
    }
}

Arg argOf(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            return Arg(value.toLongLong());
        case QMetaType::Double:
        case QMetaType::Float:
            return Arg(value.toDouble());
        default:
            return Arg(value.toString().toStdString());
    }
}

AppLocalizations::AppLocalizations() {
    QJSEngine::setObjectOwnership(this, QJSEngine::CppOwnership);
    // Views bind to it on the application's thread, wherever it was made (a worker may be first to
    // read currentAppLocalizations).
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
    Instances& i = instances();
    std::lock_guard lock(i.mutex);
    i.live.push_back(this);
}

AppLocalizations::~AppLocalizations() {
    Instances& i = instances();
    std::lock_guard lock(i.mutex);
    i.live.erase(std::remove(i.live.begin(), i.live.end(), this), i.live.end());
}

std::shared_ptr<AppLocalizations> AppLocalizations::load(const Locale& locale) {
    const std::string name = localeName(locale);
    initializeMessages(name);
    setCurrentLocale(name);
    auto instance = std::make_shared<AppLocalizations>();
    std::vector<AppLocalizations*> live;
    std::shared_ptr<AppLocalizations> previous;  // released after the lock: its destructor takes it
    {
        Instances& i = instances();
        std::lock_guard lock(i.mutex);
        previous = std::exchange(i.current, instance);
        live = i.live;
    }
    for (AppLocalizations* l : live) emit l->changed();
    return instance;
}

std::shared_ptr<AppLocalizations> AppLocalizations::current() {
    Instances& i = instances();
    std::lock_guard lock(i.mutex);
    return i.current;
}

AppLocalizations& currentAppLocalizations() {
    // Filled once: with the instance of the first load, or, read before any load, with an instance of
    // its own (every instance answers alike, in English until a locale with a table is loaded).
    static const std::shared_ptr<AppLocalizations> instance = [] {
        auto current = AppLocalizations::current();
        return current ? current : std::make_shared<AppLocalizations>();
    }();
    return *instance;
}

void registerQmlSingleton() {
    qmlRegisterSingletonInstance("ZelkVarnel.L10n", 1, 0, "AppLocalizations", &currentAppLocalizations());
}

QJSValue AppLocalizations::function(int accessor, int) const {
    QJSEngine* engine = qjsEngine(this);
    if (!engine) return {};
    if (functions_.isUndefined() || functionsEngine_ != engine) {
        functionsEngine_ = engine;
        functions_ = engine->evaluate(
            "(function (o, i) { return function () { return o.call(i, "
            "Array.prototype.slice.call(arguments)); }; })");
    }
    return functions_.call({engine->newQObject(const_cast<AppLocalizations*>(this)), QJSValue(accessor)});
}

}  // namespace app::l10n
