#include "runtime/locate.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "base/text.h"
#include "fs/files.h"
#include "fs/made.h"
#include "runtime/command.h"
#include "sys/process.h"

extern char** environ;

namespace pq {

namespace {

// Far more than any help text; a Quill printing without end is cut here.
constexpr size_t kProbeOutputCap = 4 << 20;

bool probe(const std::string& path, std::vector<std::string> args, std::chrono::milliseconds limit,
           std::string& output) {
  ProcessOptions opts;
  opts.Args = std::move(args);
  opts.Args.insert(opts.Args.begin(), path);
  // A quill that hands over to the next one on PATH fails here when that
  // is our own command entry (see the entry's script).
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!startsWith(*e, std::string(kProbeVariable) + "=")) env.emplace_back(*e);
  }
  env.push_back(std::string(kProbeVariable) + "=1");
  opts.Env = std::move(env);
  opts.Limit = limit;
  opts.OutputCap = kProbeOutputCap;
  ProcessResult r = runProcess(opts);
  if (!r.succeeded()) return false;
  output = std::move(r.Output);
  return true;
}

// Root/runtimes/*/bin/quill, every directory name matching (dot names too),
// in descending byte order. Root is taken literally, never as a pattern.
std::vector<std::string> installedRuntimes(const std::string& root) {
  std::vector<std::string> out;
  const std::string runtimes = joinPath({root, "runtimes"});
  auto names = listNames(runtimes);
  if (!names) return out;
  // A half-unpacked tree may hold a truncated executable that still
  // answers the probes; only a tree moved into place counts.
  const std::string_view staging = made(Made::Staging).prefix;
  for (const std::string& name : *names) {
    if (startsWith(name, staging)) continue;
    std::string candidate = joinPath({runtimes, name, "bin", "quill"});
    struct stat st;
    if (::lstat(candidate.c_str(), &st) == 0) out.push_back(std::move(candidate));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

bool compatible(const std::string& path) { return compatible(path, kProbeLimit); }

bool compatible(const std::string& path, std::chrono::milliseconds limit) {
  if (path.empty()) return false;
  std::string version;
  if (!probe(path, {"--version"}, limit, version)) return false;
  if (!startsWith(trimSpace(version), "quill-cli ")) return false;
  std::string help;
  if (!probe(path, {"exec", "--help"}, limit, help)) return false;
  return contains(help, "CONFIG_PROFILE_V2") || contains(help, "<name>.config.toml");
}

std::string findQuill(App& app) { return findQuill(app, kProbeLimit); }

std::string findQuill(App& app, std::chrono::milliseconds limit) {
  std::vector<std::string> candidates;
  if (auto found = lookPath("quill"); found && isAbsolute(*found)) candidates.push_back(*found);
  // The Quill our command entry runs, also when the first quill on PATH is
  // another that cannot be taken.
  const std::string entry = commandEntry(app);
  if (const std::string recorded = resolveCommand(app, entry); !recorded.empty() && recorded != entry) {
    candidates.push_back(recorded);
  }
  for (std::string& c : installedRuntimes(app.Root)) candidates.push_back(std::move(c));

  const std::string staging = joinPath({app.Root, "runtimes", std::string(made(Made::Staging).prefix)});
  std::vector<std::string> probed;
  for (const std::string& c : candidates) {
    const std::string mapped = resolveCommand(app, c);
    if (std::find(probed.begin(), probed.end(), mapped) != probed.end()) continue;
    probed.push_back(mapped);
    // A command record written by an older run may still name one.
    if (startsWith(cleanPath(mapped), staging)) continue;
    if (!compatible(mapped, limit)) continue;
    auto absolute = absolutePath(mapped);
    if (absolute) return *absolute;
  }
  return "";
}

}  // namespace pq
