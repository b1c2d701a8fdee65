#include "core/engine/constant/path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/utils/hash.h"

namespace core::constant {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "path_test_XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    const std::string& Dir() const { return dir_; }
    void Touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "x"; }

  private:
    std::string dir_;
};

TEST(Path, IsSafePath) {
    path p("/h", false, {});
    struct Case {
        const char* path;
        bool safe;
    };
    const Case cases[] = {
        {"/h/profiles/a.yaml", true},
        {"profiles/a.yaml", true},
        {"/h", true},
        {"/h/", true},
        {".", true},
        {"/h/./a//b", true},
        {"/h/a/../b", true},
        {"/h/../x", false},
        {"/hx/a", false},
        {"../x", false},
        {"a/../../x", false},
        {"/", false},
        {"/etc/passwd", false},
        {"..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p.IsSafePath(c.path), c.safe) << c.path;
}

TEST(Path, ResolveJoinsRelativePathsOnly) {
    path p("/h", false, {});
    EXPECT_EQ(p.Resolve("/a/../b"), "/a/../b");
    EXPECT_EQ(p.Resolve("a/./b//c"), "/h/a/b/c");
    EXPECT_EQ(p.Resolve("x/../../../y"), "/y");
    EXPECT_EQ(p.Resolve(""), "/h");
    path relative("korvan", false, {});
    EXPECT_EQ(relative.Resolve("a"), "korvan/a");
    EXPECT_TRUE(relative.IsSafePath("a"));
    EXPECT_FALSE(relative.IsSafePath("/korvan/a"));
    path empty("", false, {});
    EXPECT_EQ(empty.Resolve("a/../../b"), "../b");
    EXPECT_EQ(empty.Resolve(""), "");
}

TEST(Path, SafePathsFromTheEnvironment) {
    ScopedEnv safe("SAFE_PATHS", "  /srv/one ; \"/srv/t;wo\" ;; ");
    ScopedEnv skip("SKIP_SAFE_PATH_CHECK", nullptr);
    auto p = path::FromEnvironment();
    p->SetHomeDir("/h");
    EXPECT_EQ(p->SafePaths(), (std::vector<std::string>{"/h", "/srv/one", "/srv/t;wo"}));
    EXPECT_TRUE(p->IsSafePath("/srv/t;wo/rules.yaml"));
    EXPECT_TRUE(p->IsSafePath("/srv/one"));
    EXPECT_FALSE(p->IsSafePath("/srv/two"));

    Error err = p->ErrNotSafePath("/etc/x");
    EXPECT_EQ(err.Message(),
              "path is not subpath of home directory or SAFE_PATHS: /etc/x \n allowed paths: [/h /srv/one "
              "/srv/t;wo]");
    auto* typed = errors::As<ErrNotSafePath>(err);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Path, "/etc/x");
    EXPECT_EQ(typed->SafePaths.size(), 3u);
}

TEST(Path, SkipSafePathCheck) {
    ScopedEnv safe("SAFE_PATHS", nullptr);
    for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
        ScopedEnv skip("SKIP_SAFE_PATH_CHECK", word);
        EXPECT_TRUE(path::FromEnvironment()->IsSafePath("/etc/passwd")) << word;
    }
    for (const char* word : {"yes", "", "0", "false", "on", "tRUE"}) {
        ScopedEnv skip("SKIP_SAFE_PATH_CHECK", word);
        EXPECT_FALSE(path::FromEnvironment()->IsSafePath("/etc/passwd")) << word;
    }
}

TEST(Path, HomeFromTheEnvironment) {
    TempDir user;
    ScopedEnv home("HOME", user.Dir().c_str());
    const std::string fallbackHome = user.Dir() + "/.config/korvan";
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        auto p = path::FromEnvironment();
        EXPECT_EQ(p->HomeDir(), fallbackHome);
        EXPECT_EQ(p->Config(), "config.yaml");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/");
        EXPECT_EQ(path::FromEnvironment()->HomeDir(), "/xdg/korvan");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "");
        EXPECT_EQ(path::FromEnvironment()->HomeDir(), "korvan");
    }
    fs::create_directories(fallbackHome);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(path::FromEnvironment()->HomeDir(), fallbackHome);
    }
}

TEST(Path, FileLocations) {
    path p("/h/./", false, {});
    const std::string url = "https://example.com/rules.yaml";
    EXPECT_EQ(p.GetPathByHash("rules", url), "/h/rules/" + utils::MakeHash(url).String());
    EXPECT_EQ(p.GetAssetLocation("../x.dat"), "/x.dat");
    EXPECT_EQ(p.Cache(), "/h/cache.db");
    p.SetHomeDir("/other");
    EXPECT_EQ(p.HomeDir(), "/other");
    EXPECT_EQ(p.Cache(), "/other/cache.db");
}

TEST(Path, GeodataLookupsIgnoreCase) {
    TempDir home;
    path p(home.Dir(), false, {});
    // Nothing there yet: the defaults, and no name is remembered.
    EXPECT_EQ(p.MMDB(), home.Dir() + "/geoip.halvectdb");
    EXPECT_EQ(p.GeoIP(), home.Dir() + "/GeoIP.dat");
    EXPECT_EQ(p.ASN(), home.Dir() + "/ASN.mmdb");
    EXPECT_EQ(p.BundleMRS(), home.Dir() + "/BundleMRS.7z");
    EXPECT_EQ(p.GeoIPName(), "GeoIP.dat");

    home.Touch("country.MMDB");
    home.Touch("asn.MMDB");
    home.Touch("bundlemrs.7Z");
    fs::create_directory(home.Dir() + "/GeoSite.dat");  // a directory never matches
    EXPECT_EQ(p.MMDB(), home.Dir() + "/country.MMDB");
    EXPECT_EQ(p.GeoIPName(), "country.MMDB");
    EXPECT_EQ(p.GeoSite(), home.Dir() + "/GeoSite.dat");
    EXPECT_EQ(p.GeoSiteName(), "GeoSite.dat");
    EXPECT_EQ(p.ASN(), home.Dir() + "/asn.MMDB");
    EXPECT_EQ(p.ASNName(), "asn.MMDB");
    EXPECT_EQ(p.BundleMRS(), home.Dir() + "/bundlemrs.7Z");

    // Gone again: ASN and the bundle fall back to the names they remembered.
    fs::remove(home.Dir() + "/asn.MMDB");
    fs::remove(home.Dir() + "/bundlemrs.7Z");
    EXPECT_EQ(p.ASN(), home.Dir() + "/asn.MMDB");
    EXPECT_EQ(p.BundleMRS(), home.Dir() + "/bundlemrs.7Z");

    home.Touch("geoip.dat");
    EXPECT_EQ(p.GeoIP(), home.Dir() + "/geoip.dat");
    EXPECT_EQ(p.GeoIPName(), "geoip.dat");
}

TEST(Path, UnreadableHomeGivesNoGeodataPath) {
    path missing("/nonexistent/korvan-home", false, {});
    EXPECT_EQ(missing.MMDB(), "");
    EXPECT_EQ(missing.ASN(), "");
    path empty("", false, {});
    EXPECT_EQ(empty.GeoSite(), "");
}

}  // namespace
}  // namespace core::constant
