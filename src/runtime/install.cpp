#include "runtime/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <thread>

#include "base/build_info.h"
#include "base/diagnostics.h"
#include "base/fd.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fs/files.h"
#include "fs/leftovers.h"
#include "runtime/manifest.h"
#include "sys/platform.h"
#include "ui/ui.h"

namespace pq {

namespace {

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Downloads of a release are named by its digest, so that what one run
// left is continued by the next and two releases never mix.
std::string releaseKey(const Asset& asset) {
  // A malformed digest never verifies; it still gives a safe name.
  return isDigest(asset.SHA256) ? asset.SHA256 : sha256Hex(asset.SHA256);
}

std::string downloadName(const std::string& downloads, const Asset& asset) {
  return joinPath({downloads, "quill-" + releaseKey(asset) + ".tar.gz"});
}

// A name of this run's own, for when another run is downloading the same
// release under its digest name: this run's download then resumes only
// within its own attempts.
Result<std::string> reservePackageName(const std::string& downloads) {
  return claimFreshName(downloads, Made::ReservedPackage, [](const std::string& p) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    // Only the name is kept; download creates the file anew.
    ::unlink(p.c_str());
    return true;
  });
}

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Moves the staged tree into place without ever replacing what is there:
// installed releases are never removed.
int renameNew(const std::string& from, const std::string& to) { return platform::renameNoReplace(from, to); }

Result<bool> ask(UI& ui, std::string_view prompt) {
  auto answer = ui.choice(prompt, "1", {"1", "0"});
  if (!answer) return fail(answer.error());
  if (*answer == "0") return fail(errCancelled());
  return true;
}

// Steps until a verified package lies at `package`.
Status obtainPackage(UI& ui, const std::string& downloads, const std::string& package, const Asset& asset,
                     const InstallOptions& options) {
  while (true) {
    std::string fetched = downloadName(downloads, asset);
    PartialCheck partial = checkPartial(fetched);
    if (partial.kind == PartialCheck::Kind::Unusable && partial.ours && removeUnusablePartial(fetched)) {
      // This user's own, and not a download any run can go on with.
      ui.say("%s", screenText("已删除无法使用的下载文件 " + fetched + ".partial（" + partial.why + "）。").c_str());
      partial = checkPartial(fetched);
    }
    if (partial.kind == PartialCheck::Kind::Unusable) {
      // Never blocks the installation: the download goes under a name of
      // this run's own, and the user learns which file to look at.
      ui.say("%s", screenText("下载文件 " + fetched + ".partial 无法使用（" + partial.why +
                              "），本次改用其他文件名下载；请检查或删除该文件。")
                       .c_str());
    }
    if (partial.kind != PartialCheck::Kind::Usable) {
      auto own = reservePackageName(downloads);
      if (!own) return fail(own.error());
      fetched = *own;
    }
    Status last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      TransferContext ctx(options.AttemptLimit);
      last = download(ctx, fetched, ui, asset, options.Download);
      if (last) break;
      if (attempt < 3) {
        ui.say("下载未完成，正在自动重试（%d/3）……", attempt + 1);
        std::this_thread::sleep_for(options.Pause);
      }
    }
    if (last) {
      if (::rename(fetched.c_str(), package.c_str()) == 0) return {};
      last = fail(osError(errno, "重命名", fetched + " → " + package));
    }
    ::unlink(fetched.c_str());
    ui.say("%s。尚未保存 API 配置。", last.error().text().c_str());
    diagnose(last.error());
    if (auto again = ask(ui, "1) 重试（回车）  0) 取消："); !again) return fail(again.error());
  }
}

// Removes the staging directory on every way out, unless it was placed, and
// holds it against the sweep of another run meanwhile.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {}
  Status hold() {
    Fd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(osError(errno, path_));
    auto lock = holdTemporary(dir.get());
    if (!lock) return fail(lock.error());
    lock_ = std::move(*lock);
    return {};
  }
  ~Staging() {
    if (!placed_) removeTree(path_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  std::string path_;
  Fd lock_;
  bool placed_ = false;
};

}  // namespace

// What install() makes in downloads/ and runtimes/ (fs/made.h): a partial of
// the release this build installs is kept for a week to be resumed; those
// of other releases go, and so do those under a run's own number, which no
// later run resumes.
void sweepInstallLeftovers(const std::string& root, std::string_view release) {
  const std::string key = isDigest(release) ? std::string(release) : sha256Hex(release);
  sweepLeftovers(joinPath({root, "downloads"}), kDownloadKinds, key);
  sweepLeftovers(joinPath({root, "runtimes"}), {Made::Staging});
}

std::vector<std::string> installLeftovers(const std::string& root, std::string_view release) {
  const std::string key = isDigest(release) ? std::string(release) : sha256Hex(release);
  std::vector<std::string> found = sweepablePaths(joinPath({root, "downloads"}), kDownloadKinds, key);
  constexpr Made kStaging[] = {Made::Staging};
  for (std::string& p : sweepablePaths(joinPath({root, "runtimes"}), kStaging)) {
    found.push_back(std::move(p));
  }
  return found;
}

bool ourDownloadName(std::string_view name) {
  if (std::any_of(std::begin(kDownloadKinds), std::end(kDownloadKinds), [&](Made k) { return madeName(k, name); })) {
    return true;
  }
  // A verified package keeps the name the manifest gives it.
  auto assets = decodeManifest(build::releaseManifest());
  return assets && std::any_of(assets->begin(), assets->end(), [&](const Asset& a) { return a.Name == name; });
}

Result<std::string> installRuntime(App& app, const Asset& asset, const InstallOptions& options) {
  UI& ui = app.UI;
  ui.say("未找到兼容的 Quill。将从主站当场下载 %.0f MB 完整 CLI 包，无需先装 Node.js。",
         static_cast<double>(asset.Size) / 1e6);
  if (auto ok = ask(ui, "1) 下载并安装（回车）  0) 取消："); !ok) return fail(ok.error());

  auto root = absolutePath(app.Root);
  if (!root) return fail(root.error());
  const std::string downloads = joinPath({*root, "downloads"});
  if (auto st = privateDir(downloads); !st) return fail(st.error());
  const std::string package = joinPath({downloads, asset.Name});
  sweepInstallLeftovers(*root, asset.SHA256);

  if (auto digest = fileHash(package); digest && *digest == asset.SHA256) {
    ui.say("发现完整且校验通过的安装包，直接复用。");
  } else if (auto st = obtainPackage(ui, downloads, package, asset, options); !st) {
    return fail(st.error());
  }

  const std::string runtimes = joinPath({*root, "runtimes"});
  if (auto st = privateDir(runtimes); !st) return fail(st.error());
  // Unpacking and the probes take a while and ask nothing.
  UI::Quiet quiet(ui);
  std::optional<CreatingIn> creating(std::in_place, runtimes);
  auto stagingPath =
      claimFreshName(runtimes, Made::Staging, [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; });
  if (!stagingPath) return fail(stagingPath.error());
  Staging staging(*stagingPath);
  if (auto held = staging.hold(); !held) return fail(held.error());
  creating.reset();

  if (auto st = unpack(package, staging.path(), options.Unpack); !st) {
    // The Part's sentence for the user; the unpacker's own reason, with the
    // entry it refused, for the diagnostic mode.
    return fail(keepCause("无法解压完整安装包，请检查磁盘空间", wrapError("解压 " + package + "：", st.error())));
  }
  if (!compatible(joinPath({staging.path(), "bin", "quill"}), options.ProbeLimit)) {
    return fail("Quill 未通过运行检查。请检查系统版本、架构或系统的应用安全提示；不会写入 API 配置");
  }

  std::string target = joinPath({runtimes, asset.Version + "-" + asset.SHA256.substr(0, 12)});
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) target.append("-").append(localStamp());
  if (renameNew(staging.path(), target) != 0) return fail(osError(errno, "重命名", staging.path() + " → " + target));
  staging.placed();
  ui.say("Quill 安装完成并通过运行检查。");
  return joinPath({target, "bin", "quill"});
}

Result<std::string> installRuntime(App& app) {
  auto asset = assetFor(app.OS.name() + "-" + app.Arch);
  if (!asset) return fail(asset.error());
  return installRuntime(app, *asset, InstallOptions{});
}

}  // namespace pq
