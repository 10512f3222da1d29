#include "store/leftovers.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "fs/files.h"
#include "fs/leftovers.h"
#include "runtime/command.h"
#include "runtime/install.h"
#include "runtime/manifest.h"
#include "store/environment.h"
#include "store/launchers.h"

namespace pq {

namespace {

class Folders {
 public:
  void add(const std::string& dir, std::initializer_list<Made> kinds) {
    if (!isAbsolute(dir)) return;
    const std::string clean = cleanPath(dir);
    auto it = std::find_if(list_.begin(), list_.end(), [&](const SweptFolder& f) { return f.dir == clean; });
    if (it == list_.end()) it = list_.insert(list_.end(), SweptFolder{clean, {}});
    for (Made k : kinds) {
      if (std::find(it->kinds.begin(), it->kinds.end(), k) == it->kinds.end()) it->kinds.push_back(k);
    }
  }
  // Every real directory (not a link) directly below `dir`.
  void addEachBelow(const std::string& dir, std::initializer_list<Made> kinds) {
    auto names = listNames(dir);
    if (!names) return;
    for (const std::string& name : *names) {
      const std::string path = joinPath({dir, name});
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) add(path, kinds);
    }
  }
  std::vector<SweptFolder> take() { return std::move(list_); }

 private:
  std::vector<SweptFolder> list_;
};

}  // namespace

std::vector<SweptFolder> sweptFolders(const App& app, const std::string& quillHome) {
  Folders f;
  // The data directory: wholly ours.
  for (const std::string& candidate : dataDirCandidates(app.Home, app.Root)) f.add(candidate, {Made::ProbeDir});
  f.add(app.Root, {Made::RootTemporary});
  f.add(joinPath({app.Root, "profiles"}), {Made::RootTemporary});
  f.add(joinPath({app.Root, "launchers"}), {Made::RootTemporary});
  f.addEachBelow(joinPath({app.Root, "programs"}), {Made::RootTemporary});
  f.add(privateTemp(app), {Made::ProbeDir, Made::ScriptScratch});
  f.add(currentTemp(), {Made::ProbeDir, Made::ScriptScratch});

  // Folders shared with the user's own files.
  for (const std::string& d : writtenDirectories(app)) f.add(d, {Made::ProbeDir});
  f.add(commandDir(app), {Made::SharedTemporary});
  for (const std::string& d : startupFolders(app)) f.add(d, {Made::SharedTemporary});
  f.add(menuFolder(app), {Made::SharedTemporary});
  f.add(desktopFolder(app), {Made::SharedTemporary});

  // Quill's configuration directory and the backups of its files, some of
  // which hold the API key.
  f.add(quillHome, {Made::SharedTemporary, Made::ProbeDir});
  f.addEachBelow(joinPath({quillHome, std::string(made(Made::BackupDir).prefix)}), {Made::SharedTemporary});
  return f.take();
}

std::vector<std::string> runLeftovers(const App& app, const std::string& quillHome) {
  std::vector<std::string> found;
  for (const SweptFolder& f : sweptFolders(app, quillHome)) {
    for (std::string& p : sweepablePaths(f.dir, f.kinds)) found.push_back(std::move(p));
  }
  auto release = assetFor(app.OS.name() + "-" + app.Arch);
  for (std::string& p : installLeftovers(app.Root, release ? release->SHA256 : "")) found.push_back(std::move(p));
  return found;
}

void sweepRunLeftovers(const App& app, const std::string& quillHome) {
  for (const SweptFolder& f : sweptFolders(app, quillHome)) sweepLeftovers(f.dir, f.kinds);
  // downloads/ and runtimes/ as an installation sweeps them: the release
  // this build installs decides which partial downloads are kept.
  auto release = assetFor(app.OS.name() + "-" + app.Arch);
  sweepInstallLeftovers(app.Root, release ? release->SHA256 : "");
}

}  // namespace pq
