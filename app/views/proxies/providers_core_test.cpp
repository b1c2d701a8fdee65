// The providers view's actions against the real core, with two HTTP proxy providers served by
// nginx: Sync fetches again and the count follows; a refused upload leaves the provider's file as
// it was and says why; an accepted one replaces it; a file outside the profile's providers folder
// is never written; Update all with one provider gone gives one dialog naming it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/providers/actions/test_app.h"
#include "app/views/proxies/rules.h"
#include "app/views/proxies/view_models.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"

namespace app::views::proxies {
namespace {

namespace fs = std::filesystem;
namespace p = app::providers;
namespace a = app::providers::actions;
using a::testing::RealCore;
using a::testing::TestState;

std::string Nodes(int n) {
    std::string out = "proxies:\n";
    for (int i = 0; i < n; ++i) {
        out += "  - {name: n" + std::to_string(i) +
               ", type: ss, server: 127.0.0.1, port: 1, cipher: chacha20-ietf-poly1305, password: x}\n";
    }
    return out;
}

std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

QStringList ChipsOf(ProxiesModel& model, const QString& name) {
    for (const auto& v : model.providers()) {
        const auto m = v.toMap();
        if (m["name"].toString() == name) return m["chips"].toStringList();
    }
    return {};
}

TEST(ProvidersWithTheCore, SyncUploadAndUpdateAll) {
    tests::support::TempDir web;
    auto started = tests::support::Nginx::Start(web.Path());
    if (!started) GTEST_SKIP() << started.Err().Message();
    auto& nginx = *started;
    std::ofstream(web.Path() / "p.yaml") << Nodes(1);
    std::ofstream(web.Path() / "q.yaml") << Nodes(1);
    std::ofstream(web.Path() / "profile.yaml")
        << "proxy-providers:\n"
        << "  P: {type: http, url: '" << nginx->Url("/p.yaml") << "', interval: 3600}\n"
        << "  Q: {type: http, url: '" << nginx->Url("/q.yaml") << "', interval: 3600}\n"
        << "proxy-groups:\n  - {name: G, type: select, use: [P, Q]}\n"
        << "rules:\n  - MATCH,DIRECT\n";

    RealCore core;
    TestState s(core.controller.get(), a::testing::ConfigWithPort(tests::support::FreePort()));
    s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
    s.wait(s.get<a::ProfilesAction>(a::profilesActionProvider)->addProfileFormURL(nginx->Url("/profile.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }));
    ASSERT_TRUE(s.wait(s.get<a::SetupAction>(a::setupActionProvider)->setRunning(true, true)));
    ProxiesModel model(*s.c);
    ASSERT_TRUE(s.until([&] { return model.providers().size() == 2; }));
    EXPECT_TRUE(model.hasProviders());
    const auto entry = model.providers()[0].toMap();
    EXPECT_TRUE(entry["sync"].toBool());
    EXPECT_FALSE(entry["hasSubscription"].toBool());

    // Sync: the core fetches again and the count follows.
    std::ofstream(web.Path() / "p.yaml") << Nodes(2);
    model.updateProvider("P");
    ASSERT_TRUE(s.until([&] { return ChipsOf(model, "P").contains("2 proxies"); }));

    fs::path file;
    for (const auto& pr : s.c->read(p::providersProvider)) {
        if (pr.name == "P" && pr.path) file = *pr.path;
    }
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(s.until([&] { return Read(file) == Nodes(2); }));

    // A refused upload: an error notice, the file unchanged, the count kept.
    std::vector<QString> loaded;  // each side-load's error text
    QObject::connect(&model, &ProxiesModel::sideLoaded,
                     [&](const QString&, const QString& error) { loaded.push_back(error); });
    const fs::path upload = web.Path() / "upload.yaml";
    std::ofstream(upload) << "proxies: [this is not, {a: provider";
    const std::size_t before = s.shown.size();
    model.sideLoadProviderFile("P", QString::fromStdString(upload.string()));
    ASSERT_TRUE(s.until([&] { return loaded.size() == 1u; }));
    EXPECT_FALSE(loaded[0].isEmpty());
    ASSERT_EQ(s.shown.size(), before + 1);
    EXPECT_EQ(s.shown.back().kind, "notice");
    EXPECT_EQ(s.shown.back().detail, "error");
    EXPECT_EQ(Read(file), Nodes(2));
    EXPECT_TRUE(ChipsOf(model, "P").contains("2 proxies"));

    // One byte past the cap is refused before the core sees it.
    const fs::path huge = web.Path() / "huge.yaml";
    std::ofstream(huge) << Nodes(1);
    fs::resize_file(huge, kSideLoadLimit + 1);
    model.sideLoadProviderFile("P", QString::fromStdString(huge.string()));
    ASSERT_TRUE(s.until([&] { return loaded.size() == 2u; }));
    EXPECT_EQ(loaded[1].toStdString(), "The file is larger than 32 MB");
    EXPECT_EQ(Read(file), Nodes(2));

    // An accepted one replaces the file and the count.
    std::ofstream(upload, std::ios::trunc) << Nodes(3);
    model.sideLoadProviderFile("P", QString::fromStdString(upload.string()));
    ASSERT_TRUE(s.until([&] { return loaded.size() == 3u; }));
    EXPECT_TRUE(loaded[2].isEmpty()) << loaded[2].toStdString();
    EXPECT_EQ(Read(file), Nodes(3));
    ASSERT_TRUE(s.until([&] { return ChipsOf(model, "P").contains("3 proxies"); }));

    // A provider whose file lies outside the profile's providers folder is never written.
    tests::support::TempDir outside;
    const fs::path victim = outside.Path() / "victim.yaml";
    std::ofstream(victim) << "keep\n";
    auto record = s.c->read(p::providersProvider)[0];
    record.path = victim.string();
    s.get<p::Providers>(p::providersProvider)->setProvider(record);
    model.sideLoadProviderFile(QString::fromStdString(record.name), QString::fromStdString(upload.string()));
    ASSERT_TRUE(s.until([&] { return loaded.size() == 4u; }));
    EXPECT_FALSE(loaded[3].isEmpty());
    EXPECT_EQ(Read(victim), "keep\n");

    // Update all with Q gone from the server: one dialog, naming Q alone.
    fs::remove(web.Path() / "q.yaml");
    std::vector<QStringList> updated;
    QObject::connect(&model, &ProxiesModel::providersUpdated, [&](const QStringList& f) { updated.push_back(f); });
    const std::size_t shownBefore = s.shown.size();
    model.updateAllProviders();
    ASSERT_TRUE(s.until([&] { return updated.size() == 1u; }));
    const auto failures = updated[0];
    ASSERT_EQ(failures.size(), 1) << failures.join("|").toStdString();
    EXPECT_TRUE(failures[0].startsWith("Q: ")) << failures[0].toStdString();
    ASSERT_EQ(s.shown.size(), shownBefore + 1);
    EXPECT_EQ(s.shown.back().kind, "dialog");
    EXPECT_NE(s.shown.back().text.find("Q: "), std::string::npos);
    EXPECT_EQ(s.shown.back().text.find("P: "), std::string::npos);
}

}  // namespace
}  // namespace app::views::proxies
