// The profiles screens' two heavy operations beside their peers, rounds interleaved in one run:
//  - adding a 5,000-proxy subscription that nginx serves (the app's download, the core's check,
//    the store and a forced apply of it) beside curl fetching the same file plus the core's
//    validateConfig on it through the tests' own client;
//  - the custom override's quick fill of 10,000 rules (fresh ids, one database batch) beside the
//    sqlite3 program inserting the same rows, dumped from the app's file, in one transaction.
// Every sample checks its answer (the stored bytes, an empty verdict, the row counts). Prints one
// JSON object per sample: {"case": "subscription"|"quickfill", "side": "app"|"peer", "seconds": ...}
// (and "app-stored" for the subscription's time until the profile is stored, before its apply,
// "peer-getConfig" for the core's parsed map of the file through the tests' client and
// "peer-setupConfig" for the core applying the file as its own config.yaml).
//
//   app_views_profiles_bench [rounds]

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/ids.h"
#include "app/common/paths.h"
#include "app/database/database.h"
#include "app/providers/actions/test_app.h"
#include "app/providers/config.h"
#include "app/views/profiles/test_files.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace a = app::providers::actions;
namespace p = app::providers;
namespace fs = std::filesystem;
namespace support = tests::support;

void Print(const char* kase, const char* side, double seconds) {
    std::printf("%s\n", nlohmann::json{{"case", kase}, {"side", side}, {"seconds", seconds}}.dump().c_str());
    std::fflush(stdout);
}
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

std::string Subscription(int proxies) {
    std::string doc = "proxies:\n";
    for (int i = 0; i < proxies; ++i) {
        doc += "  - {name: node" + std::to_string(i) +
               ", type: ss, server: 127.0.0.1, port: " + std::to_string(20000 + i % 40000) +
               ", cipher: aes-256-gcm, password: pw" + std::to_string(i) + "}\n";
    }
    doc += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (int i = 0; i < proxies; ++i) doc += "      - node" + std::to_string(i) + "\n";
    doc += "rules:\n  - MATCH,Proxy\n";
    return doc;
}

std::string Run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    Check(pipe != nullptr, command);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    Check(pclose(pipe) == 0, command);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    try {
        support::TempDir web;
        fs::permissions(web.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        const std::string served = Subscription(5000);
        std::ofstream(web.Path() / "sub.yaml", std::ios::binary) << served;
        auto nginx = support::Nginx::Start(web.Path());
        Check(static_cast<bool>(nginx), "nginx did not start");
        const std::string url = (*nginx)->Url("/sub.yaml");

        // The peer's core, started once, as the app's is.
        support::TempDir peerHome;
        support::CoreClient::Options o;
        o.binary = ZV_CORE_BINARY;
        o.stderrFile = (peerHome.Path() / "core.log").string();
        auto peer = support::CoreClient::Start(o);
        Check(static_cast<bool>(peer), "the peer's core did not start");
        Check(
            (*peer)->Result("initVarnel", {{"home-dir", peerHome.Path().string()}, {"version", 10}}) == true,
            "initVarnel");

        a::testing::RealCore core;
        a::testing::TestState s(core.controller.get(), app::views::profiles::testing::FreePorts());
        s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
        auto profiles = s.get<a::ProfilesAction>(a::profilesActionProvider);
        auto setup = s.get<a::SetupAction>(a::setupActionProvider);

        for (int round = 0; round < rounds; ++round) {
            // The app: download, the core's check, the store, then the apply.
            Clock::time_point t = Clock::now();
            s.wait(profiles->addProfileFormURL(url));
            Check(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }), "no profile");
            const auto added = s.c->read(p::profilesProvider)[0];
            s.c->notifier<p::CurrentProfileId>(p::currentProfileIdProvider)->setState(added.id);
            const double stored = Since(t);
            Check(s.wait(setup->applyProfile(a::ApplyOptions{.force = true})), "apply");
            Print("subscription", "app", Since(t));
            // Where the time goes: up to the stored profile, then the apply.
            Print("subscription", "app-stored", stored);
            Check(app::views::profiles::testing::ReadFile(app::common::appPath().getProfilePath(added.id)) ==
                      served,
                  "stored bytes");
            s.wait(profiles->deleteProfile(added.id));
            Check(s.until([&] { return s.c->read(p::profilesProvider).size() == 0u; }), "delete");

            // The peer: curl fetches the file, the core checks it.
            const fs::path file = peerHome.Path() / "sub.yaml";
            t = Clock::now();
            const auto fetched = support::RunCurl({"-sS", "-f", "-o", file.string(), url});
            const auto verdict = (*peer)->Result("validateConfig", file.string());
            Print("subscription", "peer", Since(t));
            Check(fetched.status == 0 && verdict == "", "the peer's fetch or check");
            // The core's parsed map of the same file through the tests' client, which the app's
            // apply asks for first.
            t = Clock::now();
            const auto map = (*peer)->Result("getConfig", file.string());
            Print("subscription", "peer-getConfig", Since(t));
            Check(map.contains("proxies") && map["proxies"].size() == 5000u, "the peer's map");
            // The core's own apply of the same file as its config.yaml: the floor under the
            // app's apply, which the peer's side does not do.
            fs::copy_file(file, peerHome.Path() / "config.yaml", fs::copy_options::overwrite_existing);
            t = Clock::now();
            const auto applied = (*peer)->Result("setupConfig", nlohmann::json::object());
            Print("subscription", "peer-setupConfig", Since(t));
            Check(applied.is_null() || applied == "", "the peer's setupConfig: " + applied.dump());
        }

        // Quick fill: 10,000 rules of a profile in one batch, beside sqlite3.
        support::TempDir dbHome;
        app::database::Database db([file = dbHome.Path() / "app.sqlite"] { return file; });
        const auto profile = app::models::Profile::normal("quick", "");
        db.profilesDao().setAll(app::models::List<app::models::Profile>({profile})).get();
        for (int round = 0; round < rounds; ++round) {
            std::vector<app::models::Rule> rules;
            Clock::time_point t = Clock::now();
            for (int i = 0; i < 10000; ++i) {
                auto r =
                    app::models::Rule::parse("DOMAIN-SUFFIX,host" + std::to_string(i) + ".example.com,Proxy");
                r.id = app::common::snowflake().id();
                rules.push_back(std::move(r));
            }
            db.setProfileCustomData(profile.id, {}, app::models::List<app::models::Rule>(std::move(rules)))
                .get();
            Print("quickfill", "app", Since(t));
            const std::string file = (dbHome.Path() / "app.sqlite").string();
            Check(Run("sqlite3 " + file + " 'SELECT count(*) FROM rules'") == "10000\n", "app rows");

            // The same rows as sqlite3 writes them: the app's rows dumped, loaded into a fresh file.
            const fs::path dump = dbHome.Path() / "dump.sql", fresh = dbHome.Path() / "peer.sqlite";
            std::ofstream(dump) << Run("sqlite3 " + file + " '.dump rules profile_rule_mapping'");
            fs::remove(fresh);
            t = Clock::now();
            Run("sqlite3 " + fresh.string() + " < " + dump.string());
            Print("quickfill", "peer", Since(t));
            Check(Run("sqlite3 " + fresh.string() + " 'SELECT count(*) FROM rules'") == "10000\n",
                  "peer rows");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
