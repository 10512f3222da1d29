// Installing the pinned Quill release into the data directory: consent,
// reuse of a verified package, download with retries, unpacking into a
// staging directory, a run check, and the versioned place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "context/app.h"
#include "fs/made.h"
#include "runtime/download.h"
#include "runtime/locate.h"
#include "runtime/unpack.h"

namespace pq {

struct InstallOptions {
  std::chrono::milliseconds Pause{2000};  // between automatic attempts
  std::chrono::milliseconds AttemptLimit{std::chrono::minutes(30)};
  DownloadLimits Download;
  UnpackLimits Unpack;
  std::chrono::milliseconds ProbeLimit = kProbeLimit;
};

// The absolute path of the installed Quill executable.
Result<std::string> installRuntime(App& app);
// The same for a given manifest entry, with adjustable pauses and limits.
Result<std::string> installRuntime(App& app, const Asset& asset, const InstallOptions& options);

// Removes what killed installations of ours left under `root`: staging
// directories in runtimes/, downloads not yet moved into place, and partial
// downloads of other releases than `release` (the digest of the one this
// build installs) or left untouched for a week; a younger partial of
// `release` stays for the next install to resume. Never what a running
// installation still holds.
void sweepInstallLeftovers(const std::string& root, std::string_view release);
// What sweepInstallLeftovers would remove now, with nothing removed.
std::vector<std::string> installLeftovers(const std::string& root, std::string_view release);

// Everything an installation makes in downloads/: the kinds of the table of
// fs/made.h, and the packages under their manifest names. Nothing else
// there is ours.
inline constexpr Made kDownloadKinds[] = {Made::ReservedPackage,  Made::PartialDownload,  Made::PartialValidator,
                                          Made::ReleaseDownload,  Made::ResumablePartial, Made::ResumeValidator};
bool ourDownloadName(std::string_view name);

}  // namespace pq
