#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "base/build_info.h"
#include "base/lines.h"
#include "base/text.h"
#include "base/url.h"
#include "configwriter/configwriter.h"
#include "configwriter/document.h"
#include "configwriter/files.h"
#include "configwriter/messages.h"
#include "fs/atomic_file.h"
#include "fs/files.h"
#include "fs/made.h"

namespace pq::configwriter {

namespace {

// One prepared file replacement.
struct Change {
  std::string path;
  std::optional<std::string> before;  // absent when the file did not exist
  std::string after;
  bool existed = false;
};

// The caller passes the base address its key check used (normalizeBase in
// service/base_address.cpp is the one rule that removes a typed "/v1"). Only
// what that rule leaves alone is trimmed here: removing a "/v1" a second
// time would save a shorter address than the one checked ("…/v1/v1" is
// checked as "…/v1" + "/v1/models", so Quill must call "…/v1" + "/v1").
std::string trimBaseAddress(std::string_view raw) {
  std::string_view base = trimSpace(raw);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool validKeyAndModel(const std::string& key, const std::string& model) {
  return idPattern(model) && key.size() >= 8 && !hasLineBreakOrNul(key);
}

// The saved settings of a line from its profile file, for "switch".
pq::Status loadProfile(const std::string& quillHome, Request& request) {
  if (!knownProfileName(request.Profile)) return fail(kMsgBadProfileName);
  auto file = readConfig(joinPath({quillHome, request.Profile + ".config.toml"}));
  if (!file) return fail(file.error());
  const toml::table& doc = file->document;
  const toml::value<std::string>* id = doc.get_as<std::string>("model_provider");
  if (id == nullptr) return fail(kMsgProfileMissing);
  const toml::table* providers = doc.get_as<toml::table>("model_providers");
  const toml::table* provider = providers ? providers->get_as<toml::table>(id->get()) : nullptr;
  if (provider == nullptr) return fail(kMsgProviderMissing);

  auto text = [](const toml::table& t, std::string_view k) {
    const toml::value<std::string>* v = t.get_as<std::string>(k);
    return v ? v->get() : std::string();
  };
  request.Model = text(doc, "model");
  request.Key = text(*provider, "experimental_bearer_token");
  // The profile holds the base address with the "/v1" the writer appended;
  // only that is taken off again.
  std::string saved = text(*provider, "base_url");
  if (endsWith(saved, "/v1")) saved.resize(saved.size() - 3);
  request.BaseURL = saved;
  return {};
}

// Local time, e.g. 20260314-091502.000120000: the nine digits keep two runs in
// one second apart and sort with the clock.
std::string backupStamp() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  ::localtime_r(&now.tv_sec, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%09ld", static_cast<long>(now.tv_nsec));
  return text;
}

pq::Result<std::string> makeBackupDir(const std::string& quillHome) {
  const std::string parent = joinPath({quillHome, std::string(made(Made::BackupDir).prefix)});
  if (auto dirs = makeDirs(parent, 0700); !dirs) return fail(keepCause(kMsgCreateBackupDir, dirs.error()));
  const std::string dir = joinPath({parent, backupStamp()});
  // Never reuse a directory: an earlier run's copies must not be replaced.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(keepCause(kMsgCreateBackupDir, osError(errno, "创建目录", dir)));
  return dir;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Fails when the target no longer holds what was read during preparation.
pq::Status unchanged(const Change& c) {
  if (auto ok = regular(c.path); !ok) return ok;
  auto current = readBytes(c.path);
  if (!current) return fail(current.error());
  if (current->value_or("") != c.before.value_or("")) return fail(newError(c.path + " 在准备之后被其他程序改动"));
  return {};
}

// The new content of a target, whole and forced to disk in a temporary
// beside it, before any target is replaced.
pq::Status prepare(const Change& c, AtomicFile& tmp) {
  if (auto ok = unchanged(c); !ok) return ok;
  if (auto made = tmp.create(parentDir(c.path), Made::SharedTemporary, 0600); !made) return made;
  if (auto ok = tmp.write(c.after); !ok) return ok;
  return tmp.sync();
}

// Puts back what this run replaced, but only where the file still holds
// this run's own write: a file another program or run has written since is
// theirs now, and restoring over it would undo their save.
void undo(const std::vector<const Change*>& written) {
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const Change& c = **it;
    auto current = readBytes(c.path);
    if (!current || !current->has_value() || **current != c.after) continue;
    if (c.existed) {
      (void)atomic(c.path, c.before.value_or(""));
    } else {
      ::unlink(c.path.c_str());
    }
  }
}

}  // namespace

pq::Result<Applied> Apply(const Request& input, const Options& options) {
  Request request = input;
  if (!isAbsolute(request.QuillHome)) return fail(kMsgRelativeHome);
  const std::string home = cleanPath(request.QuillHome);
  if (auto dirs = makeDirs(home, 0700); !dirs) return fail(keepCause(kMsgCreateHome, dirs.error()));

  const std::string configPath = joinPath({home, "config.toml"});
  if (auto ok = regular(configPath); !ok) return fail(ok.error());
  auto config = readConfig(configPath);
  if (!config) return fail(config.error());

  const bool switching = request.Action == ApplyAction::Switch;
  if (switching) {
    if (auto ok = loadProfile(home, request); !ok) return fail(ok.error());
  }

  const std::string base = trimBaseAddress(request.BaseURL);
  if (!isBaseAddress(base)) return fail(kMsgBadAddress);
  if (!validKeyAndModel(request.Key, request.Model)) return fail(kMsgBadKeyOrModel);

  const std::string defaultLine(defaultProfile(base));
  const std::vector<SavedLine> lines = savedLines(base);

  std::vector<Change> changes;
  if (!switching) {
    for (const SavedLine& line : lines) {
      const std::string path = joinPath({home, std::string(line.profile) + ".config.toml"});
      if (auto ok = regular(path); !ok) return fail(ok.error());
      auto before = readBytes(path);
      if (!before) return fail(keepCause(kMsgReadProfile, before.error()));
      toml::table doc;
      auto text = writeDocument(merge(doc, line.base, request.Key, request.Model));
      if (!text) return fail(kMsgRenderProfile);
      const bool existed = before->has_value();
      changes.push_back({path, std::move(*before), std::move(*text), existed});
    }
  }
  auto text = writeDocument(merge(config->document, base, request.Key, request.Model));
  if (!text) return fail(kMsgMergeDefault);
  struct stat st;
  const bool existed = ::lstat(configPath.c_str(), &st) == 0;
  changes.push_back({configPath, std::move(config->raw), std::move(*text), existed});

  // A switch to the line config.toml already holds changes no byte. It then
  // writes nothing, not even an empty backup directory: otherwise every
  // launch would cost a backup copy, a rewrite and their forced writes.
  if (switching && std::all_of(changes.begin(), changes.end(), [](const Change& c) {
        return c.existed && c.before.has_value() && *c.before == c.after;
      })) {
    return Applied{.Profile = defaultLine, .ConfigPath = configPath, .BackupDir = ""};
  }

  auto backupDir = makeBackupDir(home);
  if (!backupDir) return fail(backupDir.error());
  for (const Change& c : changes) {
    if (!c.existed) continue;
    if (auto copied = atomic(joinPath({*backupDir, baseName(c.path)}), c.before.value_or("")); !copied) {
      return fail(keepCause(kMsgBackupFailed, copied.error()));
    }
  }

  if (options.beforeWrite) options.beforeWrite();

  // Every new version is written whole before the first target is
  // replaced: a full disk or a failed write then stops the save with every
  // target as it was, where an undo (which itself needs space) could not
  // be relied on. Only a failed rename leaves anything to undo.
  std::vector<AtomicFile> temporaries(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    if (auto ok = prepare(changes[i], temporaries[i]); !ok) return fail(keepCause(kMsgRolledBack, ok.error()));
  }
  std::vector<const Change*> written;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    pq::Status done = unchanged(c);
    if (done) done = temporaries[i].commit(c.path, true);
    if (!done) {
      undo(written);
      return fail(keepCause(kMsgRolledBack, done.error()));
    }
    written.push_back(&c);
    if (options.afterWrite) options.afterWrite(c.path);
  }
  return Applied{.Profile = defaultLine, .ConfigPath = configPath, .BackupDir = *backupDir};
}

}  // namespace pq::configwriter
