#include "fs/made.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "base/text.h"

namespace pq {

namespace {

constexpr MadeKind kTable[] = {
    {Made::RootTemporary, ".write-", "", NameRule::Random, 6, Sweep::File,
     "beside its target inside the data directory"},
    {Made::SharedTemporary, ".pinelark-write-", "", NameRule::Random, 6, Sweep::File,
     "beside its target outside the data directory, and in QuillHome and its backup directories"},
    {Made::ProbeDir, ".pinelark-check-", "", NameRule::Random, 6, Sweep::Probe,
     "in every directory a run proves writable, TMPDIR and the data directory's tmp/ included"},
    {Made::ScriptScratch, ".pinelark-run.", "", NameRule::Random, 8, Sweep::OldEmptyDir,
     "in TMPDIR (or /tmp) and the data directory's tmp/, by the command entry script"},
    {Made::ReservedPackage, "quill-", ".tar.gz", NameRule::Number, 0, Sweep::File, "the data directory's downloads/"},
    {Made::PartialDownload, "quill-", ".tar.gz.partial", NameRule::Number, 0, Sweep::File,
     "the data directory's downloads/"},
    {Made::PartialValidator, "quill-", ".tar.gz.partial.validator", NameRule::Number, 0, Sweep::File,
     "the data directory's downloads/"},
    {Made::ReleaseDownload, "quill-", ".tar.gz", NameRule::Digest, 0, Sweep::File, "the data directory's downloads/"},
    {Made::ResumablePartial, "quill-", ".tar.gz.partial", NameRule::Digest, 0, Sweep::Resumable,
     "the data directory's downloads/"},
    {Made::ResumeValidator, "quill-", ".tar.gz.partial.validator", NameRule::Digest, 0, Sweep::Resumable,
     "the data directory's downloads/"},
    {Made::Staging, ".install-", "", NameRule::Number, 0, Sweep::Tree, "the data directory's runtimes/"},
    {Made::BakCopy, "", ".bak-", NameRule::Nanos, 0, Sweep::Never, "beside each of our own files it copies"},
    {Made::BackupDir, "pinelark-backups", "", NameRule::Stamp, 0, Sweep::Never,
     "QuillHome/pinelark-backups/STAMP, one per save"},
    {Made::SaveLock, ".pinelark-save.lock", "", NameRule::Fixed, 0, Sweep::Never, "QuillHome"},
};

std::atomic<RandomSource> gSource{&systemRandom};
// Bumped by setRandomSource, so that every thread's generator reseeds.
std::atomic<uint64_t> gSourceEpoch{0};

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t seed() {
  if (auto random = gSource.load()()) return *random;
  // No random source: the clock, the process, the thread and where this
  // frame lies in memory differ between any two runs that could race.
  int here = 0;
  uint64_t s = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  s = mix(s ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  s = mix(s ^ (static_cast<uint64_t>(::getpid()) << 32));
  s = mix(s ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return mix(s ^ reinterpret_cast<uintptr_t>(&here));
}

std::mt19937_64& generator() {
  thread_local std::mt19937_64 rng{seed()};
  thread_local uint64_t epoch = 0;
  if (const uint64_t now = gSourceEpoch.load(); now != epoch) {
    epoch = now;
    rng.seed(seed());
  }
  return rng;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool allOf(std::string_view text, bool (*ok)(char)) {
  for (char c : text)
    if (!ok(c)) return false;
  return true;
}

}  // namespace

std::span<const MadeKind> madeKinds() { return kTable; }

const MadeKind& made(Made kind) { return kTable[static_cast<size_t>(kind)]; }

bool madeName(Made kind, std::string_view name) {
  const MadeKind& k = made(kind);
  if (k.rule == NameRule::Fixed) return name == k.prefix;
  if (k.rule == NameRule::Nanos) {
    // Any file's name, then ".bak-" and the digits.
    size_t at = name.rfind(k.suffix);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view digits = name.substr(at + k.suffix.size());
    return !digits.empty() && digits.size() <= 20 && allOf(digits, isDigit);
  }
  if (name.size() <= k.prefix.size() + k.suffix.size() || !startsWith(name, k.prefix) || !endsWith(name, k.suffix)) {
    return false;
  }
  std::string_view part = name.substr(k.prefix.size(), name.size() - k.prefix.size() - k.suffix.size());
  switch (k.rule) {
    case NameRule::Random:
      return part.size() == k.length && allOf(part, isAlnum);
    case NameRule::Number:
      return part.size() <= 20 && allOf(part, isDigit);
    case NameRule::Digest:
      return part.size() == 64 && allOf(part, isLowerHex);
    default:
      return false;
  }
}

std::string madeTemplate(Made kind) {
  const MadeKind& k = made(kind);
  return std::string(k.prefix) + std::string(k.length, 'X') + std::string(k.suffix);
}

std::optional<uint64_t> systemRandom() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return std::nullopt;
  }
}

void setRandomSource(RandomSource source) {
  gSource.store(source == nullptr ? &systemRandom : source);
  gSourceEpoch.fetch_add(1);
}

std::string freshName(Made kind) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const MadeKind& k = made(kind);
  std::mt19937_64& rng = generator();
  std::string part;
  if (k.rule == NameRule::Random) {
    for (size_t i = 0; i < k.length; ++i) part += kLetters[rng() % (sizeof kLetters - 1)];
  } else if (k.rule == NameRule::Number) {
    part = std::to_string(rng() % 10000000000ULL);
  }
  return std::string(k.prefix) + part + std::string(k.suffix);
}

Result<std::string> claimFreshName(const std::string& dir, Made kind,
                                   const std::function<bool(const std::string& path)>& create,
                                   const ClaimFailure& failure) {
  const auto failed = [&failure](int err, const std::string& path) {
    return fail(failure ? failure(err, path) : osError(err, path));
  };
  for (int tries = 0; tries < 10000; ++tries) {
    std::string path = joinPath({dir, freshName(kind)});
    if (create(path)) return path;
    if (const int err = errno; err != EEXIST) return failed(err, path);
  }
  return failed(EEXIST, dir);
}

}  // namespace pq
