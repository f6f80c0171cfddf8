// The fixed directories of appsteward and of the agents it drives.
#pragma once

namespace appsteward {

// Our own config directory (written by cfgcourier) and status directory.
inline constexpr char kConfigDir[] = "/var/tmp/appsteward/config";
inline constexpr char kStatusDir[] = "/var/run/appsteward/status";
// Our run directory, the status directory's parent: it holds the lock that keeps us one copy.
inline constexpr char kRunDir[] = "/var/run/appsteward";

// Config directories of the sibling agents, which we write.
inline constexpr char kKeymintConfigDir[] = "/var/tmp/keymint/config";
inline constexpr char kNetweaverConfigDir[] = "/var/tmp/netweaver/config";
inline constexpr char kVmrunnerConfigDir[] = "/var/tmp/vmrunner/config";
inline constexpr char kFetcherConfigDir[] = "/var/tmp/fetcher/config";
inline constexpr char kImgcheckConfigDir[] = "/var/tmp/imgcheck/config";

// Status directories of the sibling agents, which we watch.
inline constexpr char kKeymintStatusDir[] = "/var/run/keymint/status";
inline constexpr char kNetweaverStatusDir[] = "/var/run/netweaver/status";
inline constexpr char kVmrunnerStatusDir[] = "/var/run/vmrunner/status";
inline constexpr char kFetcherStatusDir[] = "/var/run/fetcher/status";
inline constexpr char kImgcheckStatusDir[] = "/var/run/imgcheck/status";

// cfgcourier's, where we only remove its stale restart marker.
inline constexpr char kCfgcourierBaseDir[] = "/var/tmp/cfgcourier";
inline constexpr char kCfgcourierConfigDir[] = "/var/tmp/cfgcourier/config";

// Published by netweaver; watched but never created here.
inline constexpr char kDeviceNetworkStatusDir[] = "/var/run/netweaver/DeviceNetworkStatus";

// Where fetcher downloads to, and where a checked image of digest D lives (kVerifiedDir + D).
inline constexpr char kDownloadDir[] = "/var/tmp/appsteward/downloads";
inline constexpr char kVerifiedDir[] = "/var/tmp/appsteward/downloads/verified/";

// The twelve directories created at start, in their order.
inline constexpr const char* kOwnedDirs[] = {
    kConfigDir,          kStatusDir,         kKeymintConfigDir,  kNetweaverConfigDir,
    kVmrunnerConfigDir,  kFetcherConfigDir,  kImgcheckConfigDir, kKeymintStatusDir,
    kNetweaverStatusDir, kVmrunnerStatusDir, kFetcherStatusDir,  kImgcheckStatusDir,
};

// The directories whose record files we write (by atomic replacement).
inline constexpr const char* kWrittenDirs[] = {
    kStatusDir, kKeymintConfigDir, kNetweaverConfigDir, kVmrunnerConfigDir, kFetcherConfigDir, kImgcheckConfigDir,
};

// Marks our temporary files, so a restart can remove those a killed run left behind.
inline constexpr char kWriterName[] = "appsteward";

}  // namespace appsteward
