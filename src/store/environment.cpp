#include "store/environment.h"

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "fs/files.h"

namespace pq {

Status prepareEnvironment(App& app) {
  bool found = false;
  std::string tried;  // why each candidate was passed over
  for (const std::string& c : dataDirCandidates(app.Home, app.Root)) {
    // A candidate that another user controls stops the run instead of
    // being passed over: the user named it or an earlier run used it, and
    // quietly settling elsewhere would hide the danger.
    if (isAbsolute(c)) {
      if (auto own = checkOwnDirectory(c); !own) return own;
    }
    auto probed = probeDirectory(c, true);
    if (probed) {
      app.Root = c;
      found = true;
      break;
    }
    if (!tried.empty()) tried += '\n';
    tried += c + "：" + keepCause("", probed.error()).detail();
  }
  if (!found) return fail(newError("没有可写且可执行的安装位置，无法保存 CLI", tried));

  for (const std::string& d : writtenDirectories(app)) {
    if (auto p = probeDirectory(d, false); !p) return fail(wrapError("无法保存到 " + d + "：", p.error()));
  }
  return prepareTemp(app);
}

std::vector<std::string> writtenDirectories(const App& app) {
  return {app.Home, app.QuillHome, app.Workspace, commandDir(app)};
}

std::string currentTemp() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

std::string privateTemp(const App& app) { return joinPath({app.Root, "tmp"}); }

Status prepareTemp(App& app) {
  const std::string current = currentTemp();
  // A shared sticky directory such as /tmp is fine for temporary files.
  if (probeDirectory(current, false, Sharing::StickyShared)) return {};

  const std::string fallback = privateTemp(app);
  if (auto d = privateDir(fallback); !d) return d;
  if (auto p = probeDirectory(fallback, false); !p) return p;
  if (::setenv("TMPDIR", fallback.c_str(), 1) != 0) return fail(osError(errno));
  return {};
}

}  // namespace pq
