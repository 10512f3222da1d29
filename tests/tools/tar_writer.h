// Writing tar and gzip streams for the tests, the fake package and the
// benchmark. It can also write what no honest archiver would (bad checksums,
// links, huge declared sizes), which the unpacking tests need.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pqtest {

struct TarHeader {
  std::string Name;
  char Type = '0';
  uint32_t Mode = 0644;
  int64_t Size = 0;
  std::string Prefix;    // ustar prefix field
  std::string Linkname;  // for link entries
  bool Base256 = false;  // size in GNU base-256 form
  bool Gnu = false;      // "ustar  " magic instead of POSIX "ustar\0" "00"
};

// One 512-byte header block with a correct checksum.
std::string tarHeader(const TarHeader& h);
// Zero bytes up to the next block boundary after `size` bytes of data.
std::string tarPadding(int64_t size);
// A whole regular-file (or other) entry: header, data, padding.
std::string tarEntry(const std::string& name, std::string_view data, uint32_t mode = 0644, char type = '0');
// A pax extended-header ('x' or 'g') entry holding the given records.
std::string paxEntry(std::initializer_list<std::pair<std::string, std::string>> records, char type = 'x');
// A GNU long-name ('L') or long-link ('K') entry.
std::string gnuLongEntry(const std::string& name, char type = 'L');
// The two zero blocks that end an archive.
std::string tarEnd();

// One gzip member holding `data`; deterministic (no time stamp, no name).
std::string gzipBytes(std::string_view data, int level = 6);

// Streams a gzip file without holding its content.
class GzipFile {
 public:
  explicit GzipFile(const std::string& path, int level = 6);
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;
  void write(std::string_view data);
  // Ends the member and closes the file; true on success.
  bool close();

 private:
  void pump(int flush);
  FILE* f_;
  z_stream z_{};
  bool ok_ = true;
};

void writeBytes(const std::string& path, std::string_view data);

}  // namespace pqtest
