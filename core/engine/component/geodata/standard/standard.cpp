/*
 * Loads one country's CIDRs or one site list's domains out of geo data. The path variants read the
 * asset into memory through ReadAsset and ReadFile, then join the byte variants in loadIP or
 * loadSite, which decode everything and search for the code. The chosen entry's records move into
 * a shared read-only vector, and the rest of the decoded list is dropped.
 */
#include "core/engine/component/geodata/standard/standard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/constant/path.h"

namespace core::geodata::standard {

namespace {

Result<CidrList> loadIP(std::span<const uint8_t> b, std::string_view country) {
    // The whole list is decoded before the search, so a malformed entry fails the load even when
    // the wanted one precedes it.
    auto list = router::UnmarshalGeoIPList(b);
    if (!list) return list.Err();
    for (auto& e : list->Entry) {
        if (textcase::EqualFold(e.CountryCode, country)) {
            // The decoded list is a local that ends here, so its records can be moved out instead
            // of copied.
            return CidrList(std::make_shared<const std::vector<router::CIDR>>(std::move(e.Cidr)));
        }
    }
    return gofmt::Errorf("country %s not found", country);
}

Result<DomainList> loadSite(std::span<const uint8_t> b, std::string_view list) {
    auto sites = router::UnmarshalGeoSiteList(b);
    if (!sites) return sites.Err();
    for (auto& e : sites->Entry) {
        if (textcase::EqualFold(e.CountryCode, list)) {
            return DomainList(std::make_shared<const std::vector<router::Domain>>(std::move(e.Domain)));
        }
    }
    return gofmt::Errorf("list %s not found", list);
}

class standardLoader final : public LoaderImplementation {
  public:
    Result<CidrList> LoadIPByBytes(std::span<const uint8_t> b, std::string_view country) override {
        return loadIP(b, country);
    }
    Result<CidrList> LoadIPByPath(std::string_view fileName, std::string_view country) override {
        auto b = ReadAsset(fileName);
        if (!b) return b.Err();
        // Decoding copies the strings, so the result may outlive the buffer b.
        return loadIP(*b, country);
    }
    Result<DomainList> LoadSiteByBytes(std::span<const uint8_t> b, std::string_view list) override {
        return loadSite(b, list);
    }
    Result<DomainList> LoadSiteByPath(std::string_view fileName, std::string_view list) override {
        auto b = ReadAsset(fileName);
        if (!b) return b.Err();
        return loadSite(*b, list);
    }
};

}  // namespace

Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is read first, since building the message could change it.
        Error err = errors::FromErrno(errno);
        return errors::Wrap("open " + path + ": " + err.Message(), err);
    }
    std::vector<uint8_t> out;
    struct stat st {};
    // The size is just a hint for reserve: the loop reads to end of file, so a zero or outdated
    // size still gives the full content.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close, which may overwrite errno.
            Error err = errors::FromErrno(errno);
            ::close(fd);
            return errors::Wrap("read " + path + ": " + err.Message(), err);
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    ::close(fd);
    // An empty file is no error here: it decodes to an empty list, and the loaders then answer
    // "not found".
    return out;
}

Result<std::vector<uint8_t>> ReadAsset(std::string_view fileName) {
    auto b = ReadFile(constant::Path().Resolve(fileName));
    if (!b) return gofmt::Errorf("failed to open file: %s, base error: %s", fileName, b.Err().Message());
    return b;
}

std::unique_ptr<LoaderImplementation> NewStandardLoader() { return std::make_unique<standardLoader>(); }

}  // namespace core::geodata::standard
