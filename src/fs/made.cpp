#include "fs/made.h"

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

}  // namespace pq
