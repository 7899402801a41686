#pragma once
// The one version pair of the library, read by the engine's interface and by
// the call session's reports.

namespace orvex::rtc {

constexpr char kSdkVersion[] = "1.6.2";
constexpr int kSdkBuild = 162;

inline const char* getSdkVersion(int* build) {
    if (build) *build = kSdkBuild;
    return kSdkVersion;
}

}  // namespace orvex::rtc
