// The catalogs beside Qt's translator, on the same English and Russian texts: random lookups (a
// third with arguments), a language switch that re-reads 600 bound texts, and the tables' size.
// The translator's .qm is made at start by lrelease from a .ts written from our tables.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QMetaProperty>
#include <QTemporaryDir>
#include <QTranslator>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/l10n/lookup.h"
#include "app_localizations.h"

namespace {

using namespace app::l10n;

struct Key {
    std::size_t index;
    std::string english;    // the plain text, or the English text with the arguments put in
    std::vector<Arg> args;  // one text argument for argument messages
    QString source;         // the translator's source text ("%1" for the argument)
};

QString xmlEscape(const std::string& s) { return QString::fromStdString(s).toHtmlEscaped(); }

// Plain keys and one-argument, non-plural ones, in a random order, a third with arguments.
std::vector<Key> pickKeys() {
    std::vector<Key> plain, withArgs;
    for (std::size_t i = 0; i < keyCount(); ++i) {
        const std::string key(keyAt(i));
        try {
            Key k{i, *messageIn("en", key), {}, {}};
            k.source = QString::fromStdString(k.english);
            plain.push_back(std::move(k));
            continue;
        } catch (...) {
        }
        try {
            const std::vector<Arg> a{Arg("%1")};
            Key k{i, *messageIn("en", key, a), {Arg("value")}, {}};
            if (k.english.find("%1") == std::string::npos) continue;
            k.source = QString::fromStdString(k.english);
            k.english = *messageIn("en", key, k.args);
            withArgs.push_back(std::move(k));
        } catch (...) {
        }
    }
    std::mt19937 rng(7);
    std::vector<Key> out;
    std::uniform_int_distribution<std::size_t> p(0, plain.size() - 1), a(0, withArgs.size() - 1);
    for (int i = 0; i < 3000; ++i) out.push_back(i % 3 == 2 ? withArgs[a(rng)] : plain[p(rng)]);
    return out;
}

const std::vector<Key>& keys() {
    static const std::vector<Key> k = pickKeys();
    return k;
}

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "app_l10n_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// The .qm of the Russian texts, keyed by the English sources as lupdate would write them.
QTemporaryDir& qmDir() {
    static QTemporaryDir dir;
    return dir;
}
QString qmPath() { return qmDir().filePath("ru.qm"); }

QTranslator& translator() {
    static QTemporaryDir& dir = qmDir();
    static QTranslator t;
    static bool ready = [] {
        application();
        QString ts =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" "
            "language=\"ru\">\n"
            "<context><name>AppLocalizations</name>\n";
        for (std::size_t i = 0; i < keyCount(); ++i) {
            const std::string key(keyAt(i));
            try {
                ts += "<message><source>" + xmlEscape(*messageIn("en", key)) + "</source><translation>" +
                      xmlEscape(*messageIn("ru", key)) + "</translation></message>\n";
            } catch (...) {
                try {
                    const std::vector<Arg> a{Arg("%1")};
                    ts += "<message><source>" + xmlEscape(*messageIn("en", key, a)) +
                          "</source><translation>" + xmlEscape(*messageIn("ru", key, a)) +
                          "</translation></message>\n";
                } catch (...) {
                }
            }
        }
        ts += "</context>\n</TS>\n";
        QFile f(dir.filePath("ru.ts"));
        f.open(QIODevice::WriteOnly);
        f.write(ts.toUtf8());
        f.close();
        const std::string cmd = std::string(ZV_LRELEASE) + " -silent " + dir.filePath("ru.ts").toStdString() +
                                " -qm " + dir.filePath("ru.qm").toStdString();
        if (std::system(cmd.c_str()) != 0) std::abort();
        return t.load(dir.filePath("ru.qm"));
    }();
    if (!ready) std::abort();
    return t;
}

void BM_CatalogLookup(benchmark::State& state) {
    AppLocalizations::load(Locale("ru"));
    const auto& k = keys();
    std::size_t i = 0;
    for (auto _ : state) {
        const Key& key = k[i++ % k.size()];
        benchmark::DoNotOptimize(lookupMessage(key.index, key.english, key.args));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogLookup)->Iterations(1000000);

void BM_TranslatorLookup(benchmark::State& state) {
    QTranslator& t = translator();
    const auto& k = keys();
    std::size_t i = 0;
    for (auto _ : state) {
        const Key& key = k[i++ % k.size()];
        QString text = t.translate("AppLocalizations", key.source.toUtf8().constData());
        if (!key.args.empty()) text = text.arg(QString::fromStdString(key.args[0].text()));
        benchmark::DoNotOptimize(text.toStdString());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TranslatorLookup)->Iterations(1000000);

// A switch: load, then every one of 600 bound texts reads its property again, as QML does on the
// `changed` signal.
void BM_CatalogSwitch(benchmark::State& state) {
    AppLocalizations l;
    const QMetaObject* meta = l.metaObject();
    std::vector<QMetaProperty> props;
    for (int i = meta->propertyOffset(); i < meta->propertyCount() && props.size() < 600; ++i)
        if (meta->property(i).metaType().id() == QMetaType::QString) props.push_back(meta->property(i));
    while (props.size() < 600) props.push_back(props[props.size() % 500]);
    bool ru = false;
    for (auto _ : state) {
        AppLocalizations::load(Locale((ru = !ru) ? "ru" : "en"));
        for (const auto& p : props) benchmark::DoNotOptimize(p.read(&l));
    }
}
BENCHMARK(BM_CatalogSwitch)->Unit(benchmark::kMicrosecond);

void BM_TranslatorSwitch(benchmark::State& state) {
    QTranslator& t = translator();
    const auto& k = keys();
    bool ru = false;
    for (auto _ : state) {
        if ((ru = !ru))
            QCoreApplication::installTranslator(&t);
        else
            QCoreApplication::removeTranslator(&t);
        for (std::size_t i = 0; i < 600; ++i)
            benchmark::DoNotOptimize(
                QCoreApplication::translate("AppLocalizations", k[i].source.toUtf8().constData()));
    }
}
BENCHMARK(BM_TranslatorSwitch)->Unit(benchmark::kMicrosecond);

// The tables' bytes (keys, entries and texts of the four tables; argument messages by their
// longest composed form with short arguments) beside the size of the translator's .qm for one
// language.
void BM_TableBytes(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = keyCount() * sizeof(std::string_view);
        for (std::size_t i = 0; i < keyCount(); ++i) bytes += keyAt(i).size();
        for (const char* table : {"en", "ja", "ru", "zh_CN"}) {
            bytes += keyCount() * 16;  // one entry per key
            for (std::size_t i = 0; i < keyCount(); ++i) {
                for (std::size_t n = 0; n <= 3; ++n) {
                    try {
                        const std::vector<Arg> args(n, Arg(1));
                        bytes += messageIn(table, keyAt(i), args)->size() + (n ? 6 * 8 : 0);
                        break;
                    } catch (...) {
                    }
                }
            }
        }
    }
    translator();
    state.counters["catalog_bytes"] = static_cast<double>(bytes);
    state.counters["qm_bytes_ru"] = static_cast<double>(QFile(qmPath()).size());
}
BENCHMARK(BM_TableBytes)->Iterations(1);

}  // namespace
