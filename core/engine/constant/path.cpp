#include "core/engine/constant/path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/hash.h"
#include "core/engine/common/utils/strings.h"

namespace core::constant {

namespace {

// Lexical path rules of this platform: "/" separates elements and a leading "/" makes a path
// absolute.
bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The shortest lexically equal path: doubled separators, "." elements and ".." elements after a
// named one are removed; ".." at the root stays at the root.
std::string Clean(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::string out;
    size_t dotdot = 0;  // the length of out that ".." cannot remove
    size_t r = 0;
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    while (r < p.size()) {
        if (p[r] == '/') {
            ++r;
        } else if (p[r] == '.' && (r + 1 == p.size() || p[r + 1] == '/')) {
            ++r;
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == p.size() || p[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            for (; r < p.size() && p[r] != '/'; ++r) out += p[r];
        }
    }
    return out.empty() ? "." : out;
}

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems) {
    std::string joined;
    bool any = false;
    for (auto e : elems) {
        if (e.empty()) continue;
        if (any) joined += '/';
        joined += e;
        any = true;
    }
    return any ? Clean(joined) : std::string();
}

// The lexical path of targ relative to base, or nullopt when there is none (one is absolute and
// the other is not, or base climbs above a shared prefix with "..").
std::optional<std::string> Rel(std::string_view basePath, std::string_view targPath) {
    std::string base = Clean(basePath);
    std::string targ = Clean(targPath);
    if (targ == base) return ".";
    if (base == ".") base.clear();
    const bool baseSlashed = !base.empty() && base.front() == '/';
    const bool targSlashed = !targ.empty() && targ.front() == '/';
    if (baseSlashed != targSlashed) return std::nullopt;
    const size_t bl = base.size(), tl = targ.size();
    size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
    for (;;) {
        while (bi < bl && base[bi] != '/') ++bi;
        while (ti < tl && targ[ti] != '/') ++ti;
        if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
        if (bi < bl) ++bi;
        if (ti < tl) ++ti;
        b0 = bi;
        t0 = ti;
    }
    if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
    if (b0 != bl) {
        // Base elements are left: go up before going down.
        std::string out = "..";
        for (size_t i = b0; i < bl; ++i) {
            if (base[i] == '/') out += "/..";
        }
        if (t0 != tl) out += "/" + targ.substr(t0);
        return out;
    }
    return targ.substr(t0);
}

// A relative path that stays inside the directory it is taken from.
bool IsLocal(std::string_view p) {
    if (p.empty() || IsAbs(p)) return false;
    std::string cleaned = Clean(p);
    return cleaned != ".." && !cleaned.starts_with("../");
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// A boolean word as the environment switches read it.
bool ParseBoolTrue(const char* v) {
    if (v == nullptr) return false;
    std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Splits at each ";" outside double quotes, drops the quotes, trims and drops empty elements.
std::vector<std::string> SplitSafePaths(std::string_view list) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    std::vector<std::string> pieces;
    std::string cur;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            pieces.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    pieces.push_back(std::move(cur));
    for (const auto& p : pieces) {
        std::string_view t = utils::TrimSpace(p);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

std::string UserHomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

std::string ErrNotSafePath::Message() const {
    return gofmt::Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s",
                          Path, SafePaths);
}

path::path(std::string homeDir, bool allowUnsafePath, std::vector<std::string> safePaths)
    : homeDir_(std::move(homeDir)), allowUnsafePath_(allowUnsafePath), safePaths_(std::move(safePaths)) {}

std::unique_ptr<path> path::FromEnvironment() {
    std::string home = Join({UserHomeDir(), ".config", "korvan"});
    std::error_code ec;
    if (!std::filesystem::exists(home, ec)) {
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) home = Join({xdg, "korvan"});
    }
    const char* safe = std::getenv("SAFE_PATHS");
    return std::make_unique<path>(std::move(home), ParseBoolTrue(std::getenv("SKIP_SAFE_PATH_CHECK")),
                                  SplitSafePaths(safe ? safe : ""));
}

void path::SetHomeDir(std::string homeDir) {
    std::lock_guard lock(mu_);
    homeDir_ = std::move(homeDir);
}

std::string path::HomeDir() const {
    std::lock_guard lock(mu_);
    return homeDir_;
}

std::string path::Resolve(std::string_view p) const {
    if (IsAbs(p)) return std::string(p);
    return Join({HomeDir(), p});
}

bool path::IsSafePath(std::string_view p) const {
    if (allowUnsafePath_) return true;
    std::string resolved = Resolve(p);
    for (const auto& base : SafePaths()) {
        auto rel = Rel(base, resolved);
        if (rel && IsLocal(*rel)) return true;
    }
    return false;
}

std::vector<std::string> path::SafePaths() const {
    std::vector<std::string> out;
    out.reserve(safePaths_.size() + 1);
    out.push_back(HomeDir());
    out.insert(out.end(), safePaths_.begin(), safePaths_.end());
    return out;
}

Error path::ErrNotSafePath(std::string_view p) const {
    return errors::Make<constant::ErrNotSafePath>(std::string(p), SafePaths());
}

std::string path::GetPathByHash(std::string_view folder, std::string_view key) const {
    return Join({HomeDir(), folder, utils::MakeHash(key).String()});
}

std::string path::GetAssetLocation(std::string_view fileName) const { return Join({HomeDir(), fileName}); }

std::string path::Cache() const { return Join({HomeDir(), "cache.db"}); }

std::string path::Find(std::initializer_list<std::string_view> candidates, std::string* remembered,
                       std::string_view fallback) {
    const std::string home = HomeDir();
    std::error_code ec;
    std::filesystem::directory_iterator it(home, ec);
    if (ec) return {};
    // Listing order differs between file systems; sorted names make the first match stable.
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        std::error_code typeErr;
        if (std::filesystem::is_directory(it->symlink_status(typeErr))) continue;
        names.push_back(it->path().filename().string());
    }
    if (ec) return {};
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        for (auto candidate : candidates) {
            if (!EqualFoldASCII(name, candidate)) continue;
            std::lock_guard lock(mu_);
            *remembered = name;
            return Join({home, name});
        }
    }
    return Join({home, fallback.empty() ? Remembered(*remembered) : std::string(fallback)});
}

std::string path::MMDB() {
    return Find({"Country.mmdb", "geoip.db", "geoip.halvectdb"}, &geoIPName_, "geoip.halvectdb");
}
std::string path::GeoIP() { return Find({"GeoIP.dat"}, &geoIPName_, "GeoIP.dat"); }
std::string path::GeoSite() { return Find({"GeoSite.dat"}, &geoSiteName_, "GeoSite.dat"); }
std::string path::ASN() { return Find({"ASN.mmdb"}, &asnName_, {}); }
std::string path::BundleMRS() { return Find({"BundleMRS.7z"}, &bundleName_, {}); }

std::string path::Remembered(const std::string& name) const {
    std::lock_guard lock(mu_);
    return name;
}
std::string path::GeoIPName() const { return Remembered(geoIPName_); }
std::string path::GeoSiteName() const { return Remembered(geoSiteName_); }
std::string path::ASNName() const { return Remembered(asnName_); }
std::string path::BundleMRSName() const { return Remembered(bundleName_); }

path& Path() {
    static const std::unique_ptr<path> record = path::FromEnvironment();
    return *record;
}

void SetHomeDir(std::string homeDir) { Path().SetHomeDir(std::move(homeDir)); }

}  // namespace core::constant
