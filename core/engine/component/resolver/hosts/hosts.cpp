#include "core/engine/component/resolver/hosts/hosts.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <sys/stat.h>

#include "core/engine/common/netip/netip.h"

namespace core::hosts {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kReadBuffer = 65536;

struct Cache {
    std::mutex mu;  // guards everything below, held across a refresh
    std::string path = "/etc/hosts";
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    Clock::time_point expire{};
    std::string lastPath;
    struct timespec mtime {};
    off_t size = 0;
    std::unordered_map<std::string, std::vector<std::string>> byName;
};

Cache& cache() {
    static Cache* c = new Cache();
    return *c;
}

// ASCII letters lower-cased; a name with a dot gets a trailing dot. Into key, which keeps its room.
void absDomainTo(std::string& key, std::string_view name) {
    key.assign(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (key.find('.') != std::string::npos && key.back() != '.') key += '.';
}

std::string absDomain(std::string_view name) {
    std::string key;
    absDomainTo(key, name);
    return key;
}

void parseLine(std::string_view line, std::unordered_map<std::string, std::vector<std::string>>& out) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            i++;
        size_t start = i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            i++;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) return;
    auto addr = netip::ParseAddr(fields[0]);
    if (!addr) return;
    std::string text = addr->String();
    for (size_t f = 1; f < fields.size(); f++) out[absDomain(fields[f])].push_back(text);
}

// Reads the file in 64 KiB steps; a line that does not end within 64 KiB of its start ends the
// parse with the entries read so far. Gives false when the file could not be opened for another
// reason than its absence or a denied access.
bool readHostsFile(const std::string& path, std::unordered_map<std::string, std::vector<std::string>>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return errno == ENOENT || errno == EACCES || errno == EPERM;
    std::string pending;
    std::vector<char> buf(kReadBuffer);
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n == 0) break;
        size_t start = 0;
        for (size_t i = 0; i < n; i++) {
            if (buf[i] != '\n') continue;
            pending.append(buf.data() + start, i - start);
            parseLine(pending, out);
            pending.clear();
            start = i + 1;
        }
        pending.append(buf.data() + start, n - start);
        if (pending.size() >= kReadBuffer) {
            std::fclose(f);
            return true;
        }
    }
    std::fclose(f);
    parseLine(pending, out);
    return true;
}

void refresh(Cache& c) {
    Clock::time_point now = c.now();
    if (now < c.expire && c.lastPath == c.path && !c.byName.empty()) return;
    struct stat st {};
    bool statOK = ::stat(c.path.c_str(), &st) == 0;
    if (statOK && c.lastPath == c.path && st.st_mtim.tv_sec == c.mtime.tv_sec &&
        st.st_mtim.tv_nsec == c.mtime.tv_nsec && st.st_size == c.size) {
        c.expire = now + kCacheMaxAge;
        return;
    }
    std::unordered_map<std::string, std::vector<std::string>> byName;
    if (!readHostsFile(c.path, byName)) return;
    c.byName = std::move(byName);
    c.lastPath = c.path;
    c.mtime = statOK ? st.st_mtim : timespec{};
    c.size = statOK ? st.st_size : 0;
    c.expire = now + kCacheMaxAge;
}

}  // namespace

std::vector<std::string> LookupStaticHost(std::string_view host) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    refresh(c);
    if (c.byName.empty() || host.empty()) return {};
    // Asked for every DNS query that the hosts table does not hold: no allocation for the key.
    thread_local std::string key;
    absDomainTo(key, host);
    auto it = c.byName.find(key);
    if (it == c.byName.end()) return {};
    return it->second;
}

namespace detail {
void SetPath(std::string path) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.path = std::move(path);
    c.byName.clear();
    c.expire = {};
    c.lastPath.clear();
}
void SetNow(std::function<Clock::time_point()> now) {
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.now = now ? std::move(now) : [] { return Clock::now(); };
}
}  // namespace detail

}  // namespace core::hosts
