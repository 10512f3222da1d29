#include "store/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "fs/files.h"
#include "fs/leftovers.h"
#include "runtime/install.h"
#include "runtime/manifest.h"

namespace pq {

namespace {

// The random part mkstemp puts after the prefix of a whole-file temporary.
constexpr size_t kRandomLength = 6;

Leftover writeTemporary(std::string_view name) {
  return randomName(name, ".write-", kRandomLength) ? Leftover::File : Leftover::No;
}

// The scratch directory of the TMPDIR check in generated scripts.
Leftover scriptScratch(std::string_view name) {
  return randomName(name, ".pinelark-run.", 8) ? Leftover::EmptyDirectory : Leftover::No;
}

Leftover configTemporary(std::string_view name) {
  return randomName(name, ".pinelark-write-", kRandomLength) ? Leftover::File : Leftover::No;
}

// Calls `each` for every real directory (not a link) directly below `dir`.
template <class Each>
void eachSubdirectory(const std::string& dir, Each each) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = joinPath({dir, name});
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(path);
  }
  ::closedir(d);
  for (const std::string& s : subdirs) each(s);
}

}  // namespace

void sweepRunLeftovers(const App& app, const std::string& quillHome) {
  for (const char* folder : {"", "profiles", "launchers"}) {
    sweepLeftovers(*folder ? joinPath({app.Root, folder}) : app.Root, writeTemporary);
  }
  eachSubdirectory(joinPath({app.Root, "programs"}), [](const std::string& d) { sweepLeftovers(d, writeTemporary); });
  auto release = assetFor(app.OS + "-" + app.Arch);
  sweepInstallLeftovers(app.Root, release ? release->SHA256 : "");
  const char* tmp = std::getenv("TMPDIR");
  const std::string systemTmp = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string ownTmp = joinPath({app.Root, "tmp"});
  sweepLeftovers(systemTmp, scriptScratch);
  sweepLeftovers(ownTmp, scriptScratch);
  // The directories the wizard probes before it writes: a run killed during
  // a probe leaves its probe directory in one of them.
  for (const std::string& d :
       {app.Root, app.Home, app.QuillHome, quillHome, app.Workspace, commandDir(app), systemTmp, ownTmp}) {
    sweepProbeLeftovers(d);
  }

  sweepLeftovers(app.Home, writeTemporary);
  sweepLeftovers(joinPath({app.Home, ".local", "bin"}), writeTemporary);
  const char* xdgData = std::getenv("XDG_DATA_HOME");
  const std::string data =
      xdgData != nullptr && *xdgData != '\0' ? std::string(xdgData) : joinPath({app.Home, ".local", "share"});
  sweepLeftovers(joinPath({data, "applications"}), writeTemporary);
  sweepLeftovers(joinPath({app.Home, "Desktop"}), writeTemporary);

  // Quill's own directory and the backups of its files, some of which hold
  // the API key.
  sweepLeftovers(quillHome, configTemporary);
  eachSubdirectory(joinPath({quillHome, "pinelark-backups"}),
                   [](const std::string& d) { sweepLeftovers(d, configTemporary); });
}

}  // namespace pq
