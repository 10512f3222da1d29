// Writes the fake Quill release package and a release manifest for it, the
// same bytes on every run, so the test build can pin its digest.
//   make_fake_package <package.tar.gz> <manifest.json>
#include <cstdio>
#include <string>

#include "base/sha256.h"
#include "tools/tar_writer.h"

namespace {

// For any call other than the two probes (--version, and exec --help), the script appends its
// arguments, working directory, home variable and whether stdin is a terminal to the file named by
// FAKE_QUILL_LOG when that is set, then exits with FAKE_QUILL_EXIT, or 0 when it is unset.
const char kScript[] = R"SH(#!/bin/sh
# A stand-in for Quill: it answers both probes and records its runs.
case "$1" in
  --version) echo "quill-cli 0.157.0"; exit 0 ;;
  exec) if [ "$2" = "--help" ]; then echo "Usage: quill exec [OPTIONS]"; echo "  CONFIG_PROFILE_V2 profiles"; exit 0; fi ;;
esac
if [ -n "$FAKE_QUILL_LOG" ]; then
  if [ -t 0 ]; then tty=yes; else tty=no; fi
  printf 'args=%s\ncwd=%s\nquill_home=%s\nstdin_tty=%s\n' "$*" "$(pwd)" "$QUILL_HOME" "$tty" >>"$FAKE_QUILL_LOG"
fi
exit "${FAKE_QUILL_EXIT:-0}"
)SH";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE MANIFEST\n", argv[0]);
    return 2;
  }
  // The archive holds a bin/ directory entry, the executable script and the two zero end blocks.
  // The headers carry fixed owner ids and a zero mtime, and the gzip member carries no time stamp,
  // so repeated runs give identical bytes.
  std::string tar = pqtest::tarHeader({.Name = "bin/", .Type = '5', .Mode = 0755}) +
                    pqtest::tarEntry("bin/quill", kScript, 0755) + pqtest::tarEnd();
  std::string package = pqtest::gzipBytes(tar, 9);
  // One size and one digest serve all four manifest entries, because every platform's name points
  // at the same package bytes.
  const std::string digest = pq::sha256Hex(package);
  const struct {
    const char* platform;
    const char* name;
  } entries[] = {{"darwin-amd64", "quill-package-x86_64-apple-darwin.tar.gz"},
                 {"darwin-arm64", "quill-package-aarch64-apple-darwin.tar.gz"},
                 {"linux-amd64", "quill-package-x86_64-unknown-linux-musl.tar.gz"},
                 {"linux-arm64", "quill-package-aarch64-unknown-linux-musl.tar.gz"}};
  std::string manifest = "[";
  for (const auto& e : entries) {
    // A comma goes before each entry except the first: after "[" the size is 1, so the first pass
    // adds none. Every line ends in CRLF.
    if (manifest.size() > 1) manifest += ",";
    manifest += "\r\n  {\r\n    \"platform\": \"" + std::string(e.platform) +
                "\",\r\n    \"version\": \"0.157.0\",\r\n" + "    \"name\": \"" + e.name +
                "\",\r\n    \"size\": " + std::to_string(package.size()) + ",\r\n" + "    \"sha256\": \"" + digest +
                "\",\r\n    \"upstream\": \"https://releases.pinelark.test/quill/0.157.0/" + e.name +
                "\",\r\n    \"url\": \"https://mirror.pinelark.test/docs/downloads/installers/quill-runtime/0.157.0/" +
                e.name + "\"\r\n  }";
  }
  manifest += "\r\n]";
  // writeBytes throws on a failed open, a short write or a failed close, which turns into exit
  // status 1 with the message on stderr.
  try {
    pqtest::writeBytes(argv[1], package);
    pqtest::writeBytes(argv[2], manifest);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
