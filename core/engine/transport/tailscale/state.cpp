#include "core/engine/transport/tailscale/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"

namespace core::tailscale {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kFile = "node-state.json";

// Each missing directory on the way is made 0700; the last one is made 0700 even when it exists.
Error MakeDirs(const fs::path& dir) {
    std::error_code ec;
    fs::path cur;
    for (const fs::path& part : dir) {
        cur /= part;
        if (fs::exists(cur, ec)) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            return gofmt::Errorf("create state directory %s: %s", cur.string(), std::strerror(errno));
        }
    }
    if (::chmod(dir.c_str(), 0700) != 0) return gofmt::Errorf("chmod %s: %s", dir.string(), std::strerror(errno));
    return Error();
}

}  // namespace

std::string StateStore::File() const { return (fs::path(dir_) / kFile).string(); }

Result<NodeState> StateStore::Load() const {
    NodeState s;
    std::ifstream in(File(), std::ios::binary);
    if (!in) {
        if (errno == ENOENT || !fs::exists(File())) return s;
        return gofmt::Errorf("read %s: %s", File(), std::strerror(errno));
    }
    std::stringstream buf;
    buf << in.rdbuf();
    json j = json::parse(buf.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return gofmt::Errorf("read %s: not a state file", File());
    auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    const std::string key = text("private_key");
    if (!key.empty()) {
        base64::Decoded d = base64::Decode(base64::Encoding::kStd, key);
        if (d.err || d.bytes.size() != s.PrivateKey.size()) {
            return gofmt::Errorf("read %s: the private key is not 32 bytes of Base64", File());
        }
        std::memcpy(s.PrivateKey.data(), d.bytes.data(), s.PrivateKey.size());
        s.HaveKey = true;
    }
    s.NodeID = text("node_id");
    s.Token = text("token");
    s.ControlURL = text("control_url");
    return s;
}

Error StateStore::Save(const NodeState& s) const {
    if (Error err = MakeDirs(dir_)) return err;
    json j{{"node_id", s.NodeID}, {"token", s.Token}, {"control_url", s.ControlURL}};
    if (s.HaveKey) {
        j["private_key"] = base64::Encode(base64::Encoding::kStd,
                                          {reinterpret_cast<const char*>(s.PrivateKey.data()), s.PrivateKey.size()});
    }
    const std::string text = j.dump(2) + "\n";
    const std::string tmp = File() + ".tmp";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return gofmt::Errorf("write %s: %s", tmp, std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return gofmt::Errorf("write %s: %s", tmp, std::strerror(e));
        }
        done += size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), File().c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return gofmt::Errorf("write %s: %s", File(), std::strerror(e));
    }
    return Error();
}

}  // namespace core::tailscale
