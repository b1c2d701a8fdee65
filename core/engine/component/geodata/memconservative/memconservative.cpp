#include "core/engine/component/geodata/memconservative/memconservative.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/geodata/standard/standard.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

namespace core::geodata::memconservative {

const Error errCodeNotFound = errors::Sentinel("code not found");
const Error errFailedToReadBytes = errors::Sentinel("failed to read bytes");
const Error errFailedToReadExpectedLenBytes = errors::Sentinel("failed to read expected length of bytes");
const Error errInvalidGeodataFile = errors::Sentinel("invalid geodata file");
const Error errInvalidGeodataVarintLength = errors::Sentinel("invalid geodata varint length");

namespace {

// Reads exactly n bytes at the current position, unbuffered. The end of the file before the first
// byte means the entry is not there; a part of n means the file was cut short. n is checked against
// what the file still holds first, so an absurd length read from the file allocates nothing.
Error readFull(int fd, uint64_t n, std::string& out) {
    out.clear();
    if (n == 0) return {};
    struct stat st {};
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) != 0 || pos < 0) return errFailedToReadBytes;
    if (pos >= st.st_size) return errCodeNotFound;
    if (n > static_cast<uint64_t>(st.st_size - pos)) return errFailedToReadExpectedLenBytes;
    out.resize(static_cast<size_t>(n));
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errFailedToReadBytes;
        }
        if (r == 0) return got == 0 ? errCodeNotFound : errFailedToReadExpectedLenBytes;
        got += static_cast<size_t>(r);
    }
    return {};
}

// One varint, a byte at a time; its value and size in bytes.
Error readVarint(int fd, uint64_t& value, uint64_t& size) {
    std::string bytes;
    std::string one;
    for (;;) {
        if (Error err = readFull(fd, 1, one)) return err;
        bytes += one;
        if ((static_cast<uint8_t>(one[0]) & 0x80) == 0) break;
        if (bytes.size() >= 10) return errInvalidGeodataVarintLength;
    }
    auto v = router::DecodeVarint({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    if (v.size == 0) return errInvalidGeodataVarintLength;
    value = v.value;
    size = v.size;
    return {};
}

bool scanError(const Error& err) {
    return err == errFailedToReadBytes || err == errFailedToReadExpectedLenBytes ||
           err == errInvalidGeodataFile || err == errInvalidGeodataVarintLength;
}

// Drops what the load used and no longer keeps, so that memory use falls back after each load.
void releaseMemory() { ::malloc_trim(0); }

template <class Entry>
Result<std::shared_ptr<const Entry>> decode(const std::string& path, std::string_view code) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error err = errors::FromErrno(errno);
        return gofmt::Errorf("failed to open file: %s, base error: %s", path,
                             "open " + path + ": " + err.Message());
    }
    auto b = emitBytes(fd, code);
    ::close(fd);
    if (!b) return b.Err();
    Result<Entry> e = [&] {
        std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(b->data()), b->size());
        if constexpr (std::is_same_v<Entry, router::GeoIP>) {
            return router::UnmarshalGeoIP(s);
        } else {
            return router::UnmarshalGeoSite(s);
        }
    }();
    if (!e) return e.Err();
    return std::shared_ptr<const Entry>(std::make_shared<const Entry>(std::move(*e)));
}

// The model of both caches' Unmarshal; the kind's texts differ only.
template <class Entry, class Cache>
Result<std::shared_ptr<const Entry>> unmarshal(Cache& cache, std::string_view fileName,
                                               std::string_view code) {
    constexpr bool ip = std::is_same_v<Entry, router::GeoIP>;
    const std::string path = constant::Path().Resolve(fileName);
    const std::string key = textcase::ToLower(path + ":" + std::string(code));
    if (cache.Has(key)) return cache.Get(key);

    auto notFound = [&] {
        return gofmt::Errorf(ip ? "country code %s%s%s" : "list %s%s%s", code, " not found in ", fileName);
    };
    auto entry = decode<Entry>(path, code);
    if (entry) {
        cache.Set(key, *entry);
        return entry;
    }
    Error err = entry.Err();
    if (err == errCodeNotFound) return notFound();
    if (!scanError(err)) return err;

    log::Warnln(ip ? "failed to decode geoip file: %s%s" : "failed to decode geosite file: %s%s", fileName,
                ", fallback to the original ReadFile method");
    auto bytes = standard::ReadFile(path);
    if (!bytes) return bytes.Err();
    auto list = [&] {
        if constexpr (ip) {
            return router::UnmarshalGeoIPList(*bytes);
        } else {
            return router::UnmarshalGeoSiteList(*bytes);
        }
    }();
    if (!list) return list.Err();
    for (auto& e : list->Entry) {
        if (textcase::EqualFold(e.CountryCode, code)) {
            auto p = std::make_shared<const Entry>(std::move(e));
            cache.Set(key, p);
            return std::shared_ptr<const Entry>(p);
        }
    }
    return notFound();
}

// The cached entry's list (cidr or domain) as the result, the error wrapped with the file name;
// memory drops back after every call.
template <class List, class Cache, class Entry, class Field>
Result<List> load(Cache& cache, std::string_view fileName, std::string_view code, Field Entry::*field) {
    Result<List> out = [&]() -> Result<List> {
        auto e = cache.Unmarshal(fileName, code);
        if (!e) return e.Err();
        return List(*e, &((**e).*field));
    }();
    releaseMemory();
    if (!out)
        return gofmt::Errorf("failed to decode geodata file: %s, base error: %s", fileName,
                             out.Err().Message());
    return out;
}

class memConservativeLoader final : public LoaderImplementation {
  public:
    Result<CidrList> LoadIPByBytes(std::span<const uint8_t>, std::string_view) override {
        return errors::New("memConservative do not support LoadIPByBytes");
    }
    Result<CidrList> LoadIPByPath(std::string_view fileName, std::string_view country) override {
        return load<CidrList>(geoipcache, fileName, country, &router::GeoIP::Cidr);
    }
    Result<DomainList> LoadSiteByBytes(std::span<const uint8_t>, std::string_view) override {
        return errors::New("memConservative do not support LoadSiteByBytes");
    }
    Result<DomainList> LoadSiteByPath(std::string_view fileName, std::string_view list) override {
        return load<DomainList>(geositecache, fileName, list, &router::GeoSite::Domain);
    }

  private:
    GeoIPCache geoipcache;
    GeoSiteCache geositecache;
};

}  // namespace

std::shared_ptr<const router::GeoIP> GeoIPCache::Get(const std::string& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
}

std::shared_ptr<const router::GeoSite> GeoSiteCache::Get(const std::string& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const router::GeoIP>> GeoIPCache::Unmarshal(std::string_view fileName,
                                                                   std::string_view code) {
    return unmarshal<router::GeoIP>(*this, fileName, code);
}

Result<std::shared_ptr<const router::GeoSite>> GeoSiteCache::Unmarshal(std::string_view fileName,
                                                                       std::string_view code) {
    return unmarshal<router::GeoSite>(*this, fileName, code);
}

Result<std::string> emitBytes(int fd, std::string_view code) {
    std::string b;
    for (;;) {
        // The entry's tag and length.
        if (Error err = readFull(fd, 1, b)) return err;
        if (static_cast<uint8_t>(b[0]) != 0x0A) return errInvalidGeodataFile;
        uint64_t entryLen = 0, entryLenSize = 0;
        if (Error err = readVarint(fd, entryLen, entryLenSize)) return err;
        // Its first field must be the code.
        if (Error err = readFull(fd, 1, b)) return err;
        if (static_cast<uint8_t>(b[0]) != 0x0A) return errInvalidGeodataFile;
        uint64_t codeLen = 0, codeLenSize = 0;
        if (Error err = readVarint(fd, codeLen, codeLenSize)) return err;
        // A code that claims more than its entry holds would make the skip below move backwards, and
        // the scan could loop for ever.
        if (codeLen + codeLenSize + 1 > entryLen) return errInvalidGeodataFile;
        if (Error err = readFull(fd, codeLen, b)) return err;
        const uint64_t head = codeLen + codeLenSize + 1;
        if (textcase::EqualFold(b, code)) {
            ::lseek(fd, -static_cast<off_t>(head), SEEK_CUR);
            if (Error err = readFull(fd, entryLen, b)) return err;
            return b;
        }
        // Past the rest of the entry; a length beyond the end of the file goes to the end.
        struct stat st {};
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        if (::fstat(fd, &st) == 0 && pos >= 0 && entryLen - head > static_cast<uint64_t>(st.st_size - pos)) {
            ::lseek(fd, 0, SEEK_END);
        } else {
            ::lseek(fd, static_cast<off_t>(entryLen - head), SEEK_CUR);
        }
    }
}

std::unique_ptr<LoaderImplementation> NewMemConservativeLoader() {
    return std::make_unique<memConservativeLoader>();
}

}  // namespace core::geodata::memconservative
