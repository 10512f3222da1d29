/*
 * Builds tar archives byte by byte in memory and compresses them with zlib. tarHeader fills one
 * 512-byte block; tarEntry wraps data in a header and padding; paxEntry and gnuLongEntry produce
 * entries whose data describes the entry that follows. Callers concatenate these pieces and finish
 * with tarEnd. gzipBytes compresses a whole string in one deflate call, while GzipFile feeds
 * deflate piece by piece and writes each chunk of output to its file.
 */
#include "tools/tar_writer.h"

#include <cstring>
#include <stdexcept>

namespace pqtest {

namespace {

// Copies at most len bytes and never adds a terminator. A text exactly as long as the field fills
// it completely; the rest of the field keeps the block's zero fill.
void putText(std::string& block, size_t at, size_t len, std::string_view text) {
  std::memcpy(block.data() + at, text.data(), std::min(len, text.size()));
}

// Writes value as len-1 octal digits, most significant first, followed by a NUL. Bits beyond the
// field are dropped. For example, len 8 and value 0755 give "0000755\0".
void putOctal(std::string& block, size_t at, size_t len, uint64_t value) {
  std::string digits(len - 1, '0');
  for (size_t i = len - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  putText(block, at, len - 1, digits);
  block[at + len - 1] = '\0';
}

}  // namespace

std::string tarHeader(const TarHeader& h) {
  std::string b(512, '\0');
  putText(b, 0, 100, h.Name);
  putOctal(b, 100, 8, h.Mode);
  // Owner and group are fixed at 1000 here, and the mtime below is zero, so the same inputs always
  // give the same header bytes.
  putOctal(b, 108, 8, 1000);
  putOctal(b, 116, 8, 1000);
  // Base-256 form: bytes 125..135 hold the size big-endian, and byte 124 is the marker, 0x80 for a
  // non-negative size and 0xff for a negative one. For example, size 0x1000 puts 0x10 in byte 134
  // and 0x00 in byte 135.
  if (h.Base256) {
    int64_t v = h.Size;  // arithmetic shift keeps the sign bytes of a negative size
    for (int i = 11; i >= 1; --i, v >>= 8) b[124 + i] = static_cast<char>(v & 0xff);
    b[124] = static_cast<char>(h.Size < 0 ? 0xff : 0x80);
  } else {
    putOctal(b, 124, 12, static_cast<uint64_t>(h.Size));
  }
  putOctal(b, 136, 12, 0);
  b[156] = h.Type;
  putText(b, 157, 100, h.Linkname);
  if (h.Gnu) {
    putText(b, 257, 8, std::string_view("ustar  \0", 8));
  } else {
    putText(b, 257, 8,
            std::string_view("ustar\0"
                             "00",
                             8));
    putText(b, 345, 155, h.Prefix);
  }
  // The checksum is the sum of all 512 bytes, with its own eight bytes counted as spaces. It is
  // then stored as six octal digits, a NUL and a trailing space.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  putOctal(b, 148, 7, sum);
  b[155] = ' ';
  return b;
}

// Size 1000 gives (512 - 488) % 512 = 24 zero bytes. Size 1024 gives 0, because the outer modulo
// turns a full 512 into nothing.
std::string tarPadding(int64_t size) { return std::string(static_cast<size_t>((512 - size % 512) % 512), '\0'); }

std::string tarEntry(const std::string& name, std::string_view data, uint32_t mode, char type) {
  std::string out = tarHeader({.Name = name, .Type = type, .Mode = mode, .Size = static_cast<int64_t>(data.size())});
  out += data;
  out += tarPadding(static_cast<int64_t>(data.size()));
  return out;
}

// Each record is "LEN key=value\n", where LEN counts its own digits too. The loop grows len until
// the digit count plus the rest equals it. For key "path" and value "a", rest is 8; len 9 has one
// digit, and 1 + 8 = 9 stops the loop.
std::string paxEntry(std::initializer_list<std::pair<std::string, std::string>> records, char type) {
  std::string body;
  for (const auto& [k, v] : records) {
    const size_t rest = k.size() + v.size() + 3;  // space, '=', '\n'
    size_t len = rest + 1;
    while (std::to_string(len).size() + rest != len) ++len;
    body += std::to_string(len) + " " + k + "=" + v + "\n";
  }
  return tarEntry("PaxHeaders/entry", body, 0644, type);
}

std::string gnuLongEntry(const std::string& name, char type) {
  // The name is stored with a trailing NUL, and that NUL is counted in the declared size.
  std::string data = name + '\0';
  std::string out =
      tarHeader({.Name = "././@LongLink", .Type = type, .Size = static_cast<int64_t>(data.size()), .Gnu = true});
  return out + data + tarPadding(static_cast<int64_t>(data.size()));
}

std::string tarEnd() { return std::string(1024, '\0'); }

std::string gzipBytes(std::string_view data, int level) {
  z_stream z{};
  // A windowBits of 16 + MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one. No
  // header is set, so the wrapper carries no name.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the largest output this input can produce, so a single Z_FINISH call is
  // expected to end the stream. The string is then trimmed to total_out.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Either failure throws, so a GzipFile that was constructed always has an open file and an
// initialised stream.
GzipFile::GzipFile(const std::string& path, int level) : f_(std::fopen(path.c_str(), "wb")) {
  if (f_ == nullptr || deflateInit2(&z_, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("cannot create " + path);
  }
}

// close sets f_ to null, so an explicit close followed by destruction neither finishes the stream
// nor closes the file twice. When the destructor closes, the result is discarded.
GzipFile::~GzipFile() {
  if (f_ != nullptr) close();
}

// Output goes through a 64 KiB stack buffer. The loop repeats while a call filled the whole
// buffer, since more output may be waiting, and on Z_FINISH it also repeats until the stream ends.
// A failed fwrite only clears ok_ and the loop carries on, so the error shows up only in close's
// result.
void GzipFile::pump(int flush) {
  char buf[1 << 16];
  int rc;
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    rc = deflate(&z_, flush);
    size_t n = sizeof buf - z_.avail_out;
    if (n > 0 && std::fwrite(buf, 1, n, f_) != n) ok_ = false;
  } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void GzipFile::write(std::string_view data) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  pump(Z_NO_FLUSH);
}

bool GzipFile::close() {
  pump(Z_FINISH);
  deflateEnd(&z_);
  bool ok = ok_ && std::fclose(f_) == 0;
  f_ = nullptr;
  return ok;
}

void writeBytes(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // The failure of any step throws with the path. Because of short-circuiting, a failed fwrite
  // skips fclose.
  if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace pqtest
