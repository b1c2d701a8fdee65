/*
 * Maps database files through libmaxminddb and turns the record found for an address into country
 * codes, or into an AS number and its organisation. Reader owns the library handle; IPReader and
 * ASNReader share one and interpret its records by the database type in the metadata. OpenIP and
 * OpenASN build a fresh reader for a path, while IPInstance and ASNInstance keep one per process
 * in a locked slot. Reloading only empties that slot, so the next instance call pays for the
 * opening.
 */
#include "core/engine/component/mmdb/mmdb.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include <maxminddb.h>

#include "core/engine/common/textcase/textcase.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"

namespace core::mmdb {

// Owns one library handle and its mapping. Open must succeed before Lookup is called, and the
// entries Lookup returns refer to the mapping, so they must not be used after the Reader is gone.
class Reader {
  public:
    Reader() { std::memset(&db_, 0, sizeof db_); }
    ~Reader() {
        if (open_) MMDB_close(&db_);
    }
    // A copy would hold the same mapping, and both destructors would close it.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Error Open(const std::string& path) {
        int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_);
        if (rc != MMDB_SUCCESS) {
            std::string text = MMDB_strerror(rc);
            if (rc == MMDB_IO_ERROR && errno != 0) text += ": " + std::string(std::strerror(errno));
            return errors::New(path + ": " + text);
        }
        // Set only after success, so the destructor does not close a handle that failed to open.
        open_ = true;
        return {};
    }

    // The type is null while no file is open, and a std::string must not be built from null.
    std::string DatabaseType() const { return db_.metadata.database_type ? db_.metadata.database_type : ""; }

    // The record of the network holding ip, if any.
    std::optional<MMDB_entry_s> Lookup(std::span<const uint8_t> ip) const {
        // The storage fits either address family. The length of ip picks the family, and a length
        // other than 4 or 16 counts as not found.
        sockaddr_storage ss{};
        if (ip.size() == 4) {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            std::memcpy(&sa->sin_addr, ip.data(), 4);
        } else if (ip.size() == 16) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            std::memcpy(&sa->sin6_addr, ip.data(), 16);
        } else {
            return std::nullopt;
        }
        int mmdbError = MMDB_SUCCESS;
        MMDB_lookup_result_s r =
            MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&ss), &mmdbError);
        // A look-up error, such as an IPv6 address in an IPv4-only database, is treated like a
        // miss.
        if (mmdbError != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
        return r.entry;
    }

  private:
    MMDB_s db_;
    bool open_ = false;
};

namespace {

// Follows path, a list of keys ended by nullptr, from entry to a text. A missing value and a value
// of another type both give nullopt. The library's string has no terminating zero, so its length
// must come from data_size.
std::optional<std::string> textAt(MMDB_entry_s entry, const char* const* path) {
    MMDB_entry_data_s d{};
    if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS || !d.has_data) return std::nullopt;
    if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    return std::string(d.utf8_string, d.data_size);
}

// Any other type falls to Country, so LookupCode then looks for country/iso_code and returns
// nothing where that is absent.
Kind kindOf(const std::string& databaseType) {
    if (databaseType == "sing-geoip") return Kind::Text;
    if (databaseType == "Halvect-geoip0") return Kind::TextOrList;
    return Kind::Country;
}

// The reader is copied out under a lock of its own, held only for the copy; the opening holds the
// other, so concurrent first calls wait for the one opening.
template <class T>
struct instance {
    std::mutex openMu;
    mutable std::mutex mu;  // guards reader
    std::shared_ptr<const T> reader;

    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mu);
        return reader;
    }
    void store(std::shared_ptr<const T> r) {
        std::lock_guard lock(mu);
        reader = std::move(r);
    }
};

instance<IPReader>& ipInstance() {
    static instance<IPReader> i;
    return i;
}
instance<ASNReader>& asnInstance() {
    static instance<ASNReader> i;
    return i;
}

}  // namespace

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
    auto entry = reader_->Lookup(ip);
    if (!entry) return {};
    switch (kind_) {
        case Kind::Country: {
            static const char* const path[] = {"country", "iso_code", nullptr};
            auto code = textAt(*entry, path);
            if (!code || code->empty()) return {};
            // Only this kind is lowered: a stored "CN" comes back as "cn", while the Text kind
            // returns "Cn" unchanged.
            return {textcase::ToLower(*code)};
        }
        case Kind::Text: {
            // A path with no keys selects the record itself rather than a member of it.
            static const char* const path[] = {nullptr};
            auto code = textAt(*entry, path);
            if (!code || code->empty()) return {};
            return {*code};
        }
        case Kind::TextOrList: {
            MMDB_entry_data_s d{};
            static const char* const self[] = {nullptr};
            if (MMDB_aget_value(&*entry, &d, self) != MMDB_SUCCESS || !d.has_data) return {};
            if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(d.utf8_string, d.data_size)};
            if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
            std::vector<std::string> out;
            // Members that are not texts are skipped; the size comes from the file, so the walk
            // ends at the first index the reader cannot find.
            for (uint32_t i = 0; i < d.data_size; ++i) {
                const std::string index = std::to_string(i);
                // Path steps are texts even for arrays, so the first element is asked for as "0".
                // The index string must stay alive while path points into it.
                const char* const path[] = {index.c_str(), nullptr};
                MMDB_entry_data_s m{};
                if (MMDB_aget_value(&*entry, &m, path) != MMDB_SUCCESS || !m.has_data) break;
                if (m.type == MMDB_DATA_TYPE_UTF8_STRING) out.emplace_back(m.utf8_string, m.data_size);
            }
            return out;
        }
    }
    return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
    const std::string type = reader_->DatabaseType();
    if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
        auto entry = reader_->Lookup(ip);
        // A miss gives "0" here but an empty number in the ipinfo branch below.
        if (!entry) return {"0", ""};
        uint32_t number = 0;
        MMDB_entry_data_s d{};
        static const char* const numberPath[] = {"autonomous_system_number", nullptr};
        if (MMDB_aget_value(&*entry, &d, numberPath) == MMDB_SUCCESS && d.has_data) {
            // The number is accepted in either width; a value of another type leaves it 0.
            if (d.type == MMDB_DATA_TYPE_UINT32) number = d.uint32;
            if (d.type == MMDB_DATA_TYPE_UINT16) number = d.uint16;
        }
        static const char* const orgPath[] = {"autonomous_system_organization", nullptr};
        return {std::to_string(number), textAt(*entry, orgPath).value_or("")};
    }
    if (type == "ipinfo generic_asn_free.mmdb") {
        auto entry = reader_->Lookup(ip);
        if (!entry) return {"", ""};
        static const char* const asnPath[] = {"asn", nullptr};
        static const char* const namePath[] = {"name", nullptr};
        std::string asn = textAt(*entry, asnPath).value_or("");
        // Drops the two-character prefix, so "AS13335" gives "13335". The length check is needed
        // because substr(2) throws on a one-character or empty text.
        return {asn.size() < 2 ? "" : asn.substr(2), textAt(*entry, namePath).value_or("")};
    }
    log::Warnln("Unsupported ASN type: %s", type);
    return {"", ""};
}

bool Verify(const std::string& path) {
    Reader r;
    // An Error tests true on failure, hence the negation.
    return !r.Open(path);
}

Result<IPReaderPtr> OpenIP(const std::string& path) {
    auto r = std::make_shared<Reader>();
    if (Error err = r->Open(path)) return err;
    // The type must be read before r is moved into the IPReader.
    Kind kind = kindOf(r->DatabaseType());
    return IPReaderPtr(std::make_shared<const IPReader>(std::move(r), kind));
}

Result<ASNReaderPtr> OpenASN(const std::string& path) {
    auto r = std::make_shared<Reader>();
    if (Error err = r->Open(path)) return err;
    return ASNReaderPtr(std::make_shared<const ASNReader>(std::move(r)));
}

namespace {

// Opens the process's reader on the first call; concurrent first calls wait for the one opening.
template <class T, class Open>
std::shared_ptr<const T> instanceOf(instance<T>& in, std::string (constant::path::*where)(),
                                    const char* loading, const char* fatal, Open open) {
    if (auto r = in.load()) return r;
    std::lock_guard lock(in.openMu);
    // Another thread may have finished the opening while this one waited for openMu; without this
    // second check the file would be opened again.
    if (auto r = in.load()) return r;
    const std::string path = (constant::Path().*where)();
    log::Infoln(loading, path);
    auto r = open(path);
    // Fatalln ends the process, so the lines below run only with an opened reader.
    if (!r) log::Fatalln(fatal, r.Err().Message());
    in.store(*r);
    return *r;
}

template <class T>
void reload(instance<T>& in) {
    // Taking openMu makes a reload wait for an opening in progress and then drop its result, so a
    // reader of the replaced file does not stay in the slot.
    std::lock_guard lock(in.openMu);
    in.store(nullptr);
}

}  // namespace

IPReaderPtr IPInstance() {
    return instanceOf(ipInstance(), &constant::path::MMDB, "Load MMDB file: %s", "Can't load MMDB: %s",
                      OpenIP);
}

ASNReaderPtr ASNInstance() {
    return instanceOf(asnInstance(), &constant::path::ASN, "Load ASN file: %s", "Can't load ASN: %s",
                      OpenASN);
}

void ReloadIP() { reload(ipInstance()); }
void ReloadASN() { reload(asnInstance()); }

}  // namespace core::mmdb
