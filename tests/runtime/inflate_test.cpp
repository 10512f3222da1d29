#include "runtime/inflate.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/fd.h"
#include "tools/tar_writer.h"

namespace pq {
namespace {

using pqtest::gzipBytes;

// Inflates `gz` as it would be read from a file `chunk` bytes at a time,
// asking for `readSize` bytes per call.
Result<std::string> inflateAll(const std::string& gz, size_t chunk = GzipReader::kDefaultInputSize,
                               size_t readSize = 256 * 1024) {
  Fd fd(::memfd_create("gz", MFD_CLOEXEC));
  if (!fd || ::write(fd.get(), gz.data(), gz.size()) != static_cast<ssize_t>(gz.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return fail(newError("memfd"));
  }
  GzipReader r(fd.get(), chunk);
  if (auto st = r.init(); !st) return fail(st.error());
  std::string out, buf(readSize, '\0');
  while (true) {
    auto got = r.read(buf.data(), buf.size());
    if (!got) return fail(got.error());
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

std::string mixedData(size_t n) {
  std::mt19937 rng(17);
  std::string s;
  while (s.size() < n) {
    // Runs of noise (stored blocks) between runs of text (matches far back).
    for (int i = 0; i < 3000; ++i) s += static_cast<char>(rng());
    for (int i = 0; i < 200; ++i) s += "line " + std::to_string(i % 37) + " of the package\n";
  }
  s.resize(n);
  return s;
}

// A member whose header carries every optional field, its own CRC included.
std::string fullHeaderMember(const std::string& data) {
  const std::string plain = gzipBytes(data);
  std::string h = plain.substr(0, 10);
  h[3] = 0x02 | 0x04 | 0x08 | 0x10;
  h += std::string("\x04\x00" "ab\x01\x00", 6);
  h += std::string("pkg.tar\0", 8);
  h += std::string("a comment\0", 10);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), h.size());
  h += static_cast<char>(crc & 0xff);
  h += static_cast<char>((crc >> 8) & 0xff);
  return h + plain.substr(10);
}

TEST(GzipReader, ReadsEveryMemberWhateverTheBufferSizes) {
  const std::string big = mixedData(150000);
  const std::string gz = gzipBytes(big, 1) + gzipBytes("") + fullHeaderMember("tail\n") + gzipBytes(big, 9);
  const std::string want = big + "tail\n" + big;
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, GzipReader::kDefaultInputSize}) {
    for (size_t readSize : {size_t{1}, size_t{4999}, size_t{256 * 1024}}) {
      if (chunk == 1 && readSize == 1) continue;  // slow, and covered by its neighbours
      auto got = inflateAll(gz, chunk, readSize);
      ASSERT_TRUE(got) << chunk << "/" << readSize << ": " << got.error().text();
      EXPECT_TRUE(*got == want) << chunk << "/" << readSize;
    }
  }
}

TEST(GzipReader, EveryCutShortStreamFails) {
  const std::string first = gzipBytes("first member\n");
  const std::string gz = first + fullHeaderMember(mixedData(400) + std::string(3000, 'x'));
  for (size_t chunk : {size_t{1}, GzipReader::kDefaultInputSize}) {
    for (size_t len = 0; len < gz.size(); ++len) {
      auto got = inflateAll(gz.substr(0, len), chunk);
      if (len == first.size()) {
        EXPECT_TRUE(got && *got == "first member\n");
        continue;
      }
      ASSERT_FALSE(got) << "length " << len;
      EXPECT_EQ(got.error().text(), "unexpected EOF") << "length " << len;
    }
  }
}

TEST(GzipReader, NamesDamageLikeZlib) {
  const std::string gz = gzipBytes(mixedData(20000));
  auto patched = [&](size_t at, char c) {
    std::string s = gz;
    s[at] = c;
    return s;
  };
  auto flipped = [&](size_t at) { return patched(at, static_cast<char>(gz[at] ^ 0xff)); };
  struct Case {
    const char* name;
    std::string input;
    const char* error;  // start of the message
  } cases[] = {
      {"plain text", "hello, not gzip at all", "gzip: incorrect header check"},
      {"second magic byte", patched(1, 0x8c), "gzip: incorrect header check"},
      {"method other than deflate", patched(2, 7), "gzip: unknown compression method"},
      {"reserved flag", patched(3, static_cast<char>(0x20)), "gzip: unknown header flags set"},
      {"wrong CRC", flipped(gz.size() - 8), "gzip: incorrect data check"},
      // zlib says "incorrect length check"; ISA-L cannot tell the two apart.
      {"wrong length", flipped(gz.size() - 1), "gzip: incorrect "},
      {"garbage after the member", gz + "garbage!", "gzip: incorrect header check"},
      {"zero padding after the member", gz + std::string(512, '\0'), "gzip: incorrect header check"},
      {"damaged deflate data", flipped(gz.size() / 2), "gzip: "},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, GzipReader::kDefaultInputSize}) {
      auto got = inflateAll(c.input, chunk);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
    }
  }
}

}  // namespace
}  // namespace pq
