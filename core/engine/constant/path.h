#pragma once

// The core's home directory and the rule on which files it may touch. One record per process
// (Path()), made from the environment when first used; the core driver gives it the app's home
// directory through SetHomeDir before any configuration is read.
//
// Environment: SAFE_PATHS (further allowed directories, separated by ";" outside double quotes),
// SKIP_SAFE_PATH_CHECK (a true boolean word allows every path) and XDG_CONFIG_HOME (the home's
// parent when the default home does not exist).

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::constant {

// A refused path; callers report it with errors::As<ErrNotSafePath>.
class ErrNotSafePath final : public errors::ErrorNode {
  public:
    ErrNotSafePath(std::string path, std::vector<std::string> safePaths)
        : Path(std::move(path)), SafePaths(std::move(safePaths)) {}
    std::string Message() const override;

    const std::string Path;                    // the refused path, as resolved by the caller
    const std::vector<std::string> SafePaths;  // the home directory, then SAFE_PATHS
};

class path {
  public:
    path(std::string homeDir, bool allowUnsafePath, std::vector<std::string> safePaths);
    // The record the process starts with, read from the environment.
    static std::unique_ptr<path> FromEnvironment();

    void SetHomeDir(std::string homeDir);
    std::string HomeDir() const;
    // The configuration file name, "config.yaml".
    std::string Config() const { return configFile_; }

    // An absolute path unchanged; any other joined to the home directory and cleaned.
    std::string Resolve(std::string_view p) const;
    // True when the resolved path lies lexically inside the home directory or a safe path (the base
    // itself included). No link is followed and the disk is not consulted.
    bool IsSafePath(std::string_view p) const;
    std::vector<std::string> SafePaths() const;
    // The refusal of p, with SafePaths().
    Error ErrNotSafePath(std::string_view p) const;

    // home/folder/<MD5 hex of key>: the download cache of a provider without a path option.
    std::string GetPathByHash(std::string_view folder, std::string_view key) const;
    std::string GetAssetLocation(std::string_view fileName) const;
    std::string Cache() const;

    // Geodata files, found in the home directory by name without regard to ASCII case. A match is
    // remembered with the letter case found on disk; without one the default name is used; an
    // unreadable home directory gives "".
    std::string MMDB();
    std::string GeoIP();
    std::string GeoSite();
    std::string ASN();
    std::string BundleMRS();

    // The remembered names, which the loaders open. MMDB and GeoIP share one.
    std::string GeoIPName() const;
    std::string GeoSiteName() const;
    std::string ASNName() const;
    std::string BundleMRSName() const;

  private:
    std::string Find(std::initializer_list<std::string_view> candidates, std::string* remembered,
                     std::string_view fallback);
    std::string Remembered(const std::string& name) const;

    mutable std::mutex mu_;  // guards homeDir_ and the remembered names
    std::string homeDir_;
    const std::string configFile_ = "config.yaml";
    const bool allowUnsafePath_;
    const std::vector<std::string> safePaths_;
    std::string geoIPName_ = "GeoIP.dat";
    std::string geoSiteName_ = "GeoSite.dat";
    std::string asnName_ = "ASN.mmdb";
    std::string bundleName_ = "BundleMRS.7z";
};

// The process's record.
path& Path();
void SetHomeDir(std::string homeDir);

}  // namespace core::constant
