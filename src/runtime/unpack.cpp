#include "runtime/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "base/fd.h"
#include "base/text.h"
#include "fs/files.h"
#include "runtime/chunk_writer.h"
#include "runtime/inflate.h"
#include "sys/platform.h"

namespace pq {

namespace {

constexpr size_t kOutputSize = 256 * 1024;
constexpr size_t kBlock = 512;
// pax and GNU long-name records are held in memory while they are parsed;
// no legitimate name comes anywhere near this.
constexpr int64_t kMaxMetadata = 1 << 20;

Error truncated() { return newError("unexpected EOF"); }
Error badHeader(const char* what) { return newError(std::string("tar: ") + what); }

struct Entry {
  std::string Name;
  char Type = 0;
  int64_t Size = 0;
  uint32_t Mode = 0;
};

// Numbers are octal text or, for values too large for it, GNU base-256.
Result<int64_t> parseNumber(const char* field, size_t len) {
  const auto* b = reinterpret_cast<const unsigned char*>(field);
  if (len > 0 && (b[0] & 0x80) != 0) {
    const unsigned char inv = (b[0] & 0x40) != 0 ? 0xff : 0;
    uint64_t x = 0;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = b[i] ^ inv;
      if (i == 0) c &= 0x7f;
      if ((x >> 56) != 0) return fail(badHeader("numeric field out of range"));
      x = (x << 8) | c;
    }
    if ((x >> 63) != 0) return fail(badHeader("numeric field out of range"));
    return inv == 0xff ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  size_t start = 0, end = len;
  while (start < end && (field[start] == ' ' || field[start] == '\0')) ++start;
  while (end > start && (field[end - 1] == ' ' || field[end - 1] == '\0')) --end;
  int64_t x = 0;
  for (size_t i = start; i < end; ++i) {
    if (field[i] < '0' || field[i] > '7') return fail(badHeader("invalid numeric field"));
    if (x > (INT64_MAX >> 3)) return fail(badHeader("numeric field out of range"));
    x = (x << 3) | (field[i] - '0');
  }
  return x;
}

std::string fieldText(const char* field, size_t len) { return std::string(field, strnlen(field, len)); }

bool headerOnly(char type) { return type >= '1' && type <= '6'; }

// A tar stream of our own reading: libraries hide the raw type flag, and
// the flag decides what is refused.
class TarReader {
 public:
  explicit TarReader(GzipReader& gz) : gz_(gz), buf_(new char[kOutputSize]) {}

  // The next entry, or nullopt at the end of the archive. Extended-header
  // and long-name records are consumed here.
  Result<std::optional<Entry>> next() {
    if (auto st = skip(remaining_ + padding_); !st) return fail(st.error());
    remaining_ = padding_ = 0;
    std::map<std::string, std::string> local;
    std::optional<std::string> longName;
    char block[kBlock];
    while (true) {
      auto got = readBlock(block);
      if (!got) return fail(got.error());
      const bool pending = longName || !local.empty();
      if (!*got) {
        if (pending) return fail(truncated());
        return std::nullopt;
      }
      if (isZero(block)) {
        got = readBlock(block);
        if (!got) return fail(got.error());
        if (*got && !isZero(block)) return fail(badHeader("invalid header"));
        if (pending) return fail(truncated());
        return std::nullopt;
      }
      if (auto st = checkSum(block); !st) return fail(st.error());
      auto size = parseNumber(block + 124, 12);
      if (!size) return fail(size.error());
      const char type = block[156];
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        auto data = readMetadata(*size);
        if (!data) return fail(data.error());
        if (type == 'L') {
          longName = fieldText(data->data(), data->size());
        } else if (type == 'x' || type == 'g') {
          if (auto st = parsePax(*data, type == 'x' ? local : global_); !st) return fail(st.error());
        }
        continue;
      }
      Entry e;
      e.Type = type;
      e.Size = *size;
      auto mode = parseNumber(block + 100, 8);
      if (!mode) return fail(mode.error());
      e.Mode = static_cast<uint32_t>(*mode & 07777);
      e.Name = fieldText(block, 100);
      // POSIX ustar keeps the leading part of a long name in the prefix;
      // GNU's "ustar  " header uses that area for other things.
      if (std::memcmp(block + 257,
                      "ustar\0"
                      "00",
                      8) == 0) {
        std::string prefix = fieldText(block + 345, 155);
        if (!prefix.empty()) e.Name = prefix + "/" + e.Name;
      }
      if (longName) e.Name = *longName;
      for (const auto* pax : {&global_, &local}) {
        if (auto it = pax->find("path"); it != pax->end()) e.Name = it->second;
        if (auto it = pax->find("size"); it != pax->end()) {
          auto n = parseDecimal(it->second);
          if (!n) return fail(n.error());
          e.Size = *n;
        }
      }
      remaining_ = headerOnly(type) || e.Size < 0 ? 0 : e.Size;
      padding_ = (kBlock - remaining_ % kBlock) % kBlock;
      return e;
    }
  }

  // Copies exactly the current entry's data into `fd` through `writer`;
  // everything queued is written before this returns.
  Status copyTo(ChunkWriter& writer, int fd) {
    Status read;
    while (remaining_ > 0) {
      if (pos_ == end_) {
        if (read = refill(); !read) break;
        if (pos_ == end_) {
          read = fail(truncated());
          break;
        }
      }
      size_t n = std::min<int64_t>(remaining_, end_ - pos_);
      if (!writer.write(fd, buf_.get() + pos_, n)) break;
      pos_ += n;
      remaining_ -= n;
    }
    // A write error concerns earlier bytes than a read error found later.
    if (auto st = writer.sync(); !st) return st;
    return read;
  }

  // Reads the gzip stream to its end, so that every member's CRC is checked.
  Status drain() {
    while (true) {
      pos_ = end_ = 0;
      if (auto st = refill(); !st) return st;
      if (end_ == 0) return {};
    }
  }

 private:
  static bool isZero(const char* block) {
    for (size_t i = 0; i < kBlock; ++i) {
      if (block[i] != 0) return false;
    }
    return true;
  }

  static Status checkSum(const char* block) {
    auto want = parseNumber(block + 148, 8);
    if (!want) return fail(want.error());
    int64_t unsignedSum = 0, signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const bool inField = i >= 148 && i < 156;
      unsignedSum += inField ? ' ' : static_cast<unsigned char>(block[i]);
      signedSum += inField ? ' ' : static_cast<signed char>(block[i]);
    }
    if (*want != unsignedSum && *want != signedSum) return fail(badHeader("invalid header checksum"));
    return {};
  }

  static Result<int64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return fail(badHeader("invalid pax size"));
    int64_t x = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || x > (INT64_MAX - 9) / 10) return fail(badHeader("invalid pax size"));
      x = x * 10 + (c - '0');
    }
    return x;
  }

  // Records of the form "<length> <key>=<value>\n", the length counting the
  // whole record.
  static Status parsePax(std::string_view data, std::map<std::string, std::string>& into) {
    while (!data.empty()) {
      size_t sp = data.find(' ');
      if (sp == 0 || sp == std::string_view::npos || sp > 20) return fail(badHeader("invalid pax record"));
      auto len = parseDecimal(data.substr(0, sp));
      if (!len || *len < static_cast<int64_t>(sp) + 3 || *len > static_cast<int64_t>(data.size())) {
        return fail(badHeader("invalid pax record"));
      }
      std::string_view rec = data.substr(sp + 1, *len - sp - 1);
      data.remove_prefix(*len);
      if (rec.back() != '\n') return fail(badHeader("invalid pax record"));
      rec.remove_suffix(1);
      size_t eq = rec.find('=');
      if (eq == 0 || eq == std::string_view::npos) return fail(badHeader("invalid pax record"));
      std::string key(rec.substr(0, eq));
      std::string_view value = rec.substr(eq + 1);
      // A name with a NUL would mean one thing to the checks and another to
      // the file system.
      if (key == "path" && value.find('\0') != std::string_view::npos) return fail(badHeader("invalid pax path"));
      if (value.empty()) {
        into.erase(key);
      } else {
        into[key] = std::string(value);
      }
    }
    return {};
  }

  Result<std::string> readMetadata(int64_t size) {
    if (size < 0 || size > kMaxMetadata) return fail(badHeader("extended header too large"));
    std::string data(static_cast<size_t>(size), '\0');
    if (auto st = readExact(data.data(), data.size()); !st) return fail(st.error());
    if (auto st = skip((kBlock - size % kBlock) % kBlock); !st) return fail(st.error());
    return data;
  }

  Status refill() {
    auto got = gz_.read(buf_.get(), kOutputSize);
    if (!got) return fail(got.error());
    pos_ = 0;
    end_ = *got;
    return {};
  }

  Status readExact(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (auto st = refill(); !st) return st;
        if (end_ == 0) return fail(truncated());
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.get() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return {};
  }

  // False at a clean end of the stream on a block boundary.
  Result<bool> readBlock(char* block) {
    if (pos_ == end_) {
      if (auto st = refill(); !st) return fail(st.error());
      if (end_ == 0) return false;
    }
    if (auto st = readExact(block, kBlock); !st) return fail(st.error());
    return true;
  }

  Status skip(int64_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (auto st = refill(); !st) return st;
        if (end_ == 0) return fail(truncated());
      }
      size_t k = std::min<int64_t>(n, end_ - pos_);
      pos_ += k;
      n -= k;
    }
    return {};
  }

  GzipReader& gz_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  std::map<std::string, std::string> global_;
};

// The fixed texts stay as they are; the entry and the rule it broke go
// into the detail, for the diagnostic mode.
Error invalidPath(std::string_view name, const char* rule) {
  return newError("安装包路径无效", "条目 " + std::string(name) + "：" + rule);
}
Error sizeExceeded(std::string_view name, std::string rule) {
  return newError("解压大小超出允许范围", "条目 " + std::string(name) + "：" + rule);
}

const char* typeName(char type) {
  switch (type) {
    case '1':
      return "硬链接";
    case '2':
      return "符号链接";
    case '3':
      return "字符设备";
    case '4':
      return "块设备";
    case '6':
      return "命名管道";
    case '7':
      return "连续文件";
    case 'S':
      return "稀疏文件";
    default:
      return "未知类型";
  }
}

// Why a cleaned entry name is refused, or null.
const char* pathRule(std::string_view raw, std::string_view name) {
  if (startsWith(name, "/")) return "绝对路径";
  if (name == ".." || startsWith(name, "../")) return "路径跳出安装目录";
  if (contains(raw, "\\")) return "名称含反斜杠";
  if (contains(name, ":")) return "名称含冒号";
  return nullptr;
}

// Creates the directories of `rel` below `root`, each 0700; `withLast`
// includes the final element. An existing directory is fine.
Status makeBelow(const std::string& root, std::string_view rel, bool withLast) {
  if (rel == ".") return {};
  std::vector<std::string> parts = split(rel, '/');
  if (!withLast) parts.pop_back();
  std::string path = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A file where a folder of the path belongs is "not a directory"; a
    // file where a directory entry itself belongs is "exists".
    const bool parent = !withLast || i + 1 < parts.size();
    return fail(osError(err == EEXIST && parent ? ENOTDIR : err, path));
  }
  return {};
}

}  // namespace

Status unpack(const std::string& archive, const std::string& destination, const UnpackLimits& limits) {
  auto in = openRegularFile(archive);
  if (!in) return fail(in.error());
  platform::adviseSequential(in->get());
  GzipReader gz(in->get());
  if (auto st = gz.init(); !st) return st;
  TarReader tar(gz);
  ChunkWriter writer;
  int64_t total = 0;
  while (true) {
    auto next = tar.next();
    if (!next) return fail(next.error());
    if (!*next) return tar.drain();
    const Entry& e = **next;
    const std::string name = cleanPath(e.Name);
    if (const char* rule = pathRule(e.Name, name)) return fail(invalidPath(e.Name, rule));
    const std::string target = joinPath({destination, name});
    if (e.Type == '5') {
      if (auto st = makeBelow(destination, name, true); !st) return st;
      continue;
    }
    if (e.Type != '0' && e.Type != '\0') {
      return fail(newError("安装包含不支持的链接或特殊文件", "条目 " + e.Name + "：" + typeName(e.Type) + "（类型 '" +
                                                           std::string(1, e.Type) + "'），只允许普通文件和目录"));
    }
    if (e.Size < 0) return fail(sizeExceeded(e.Name, "声明的大小为负数"));
    if (e.Size > limits.MaxFile) {
      return fail(sizeExceeded(e.Name, "声明 " + std::to_string(e.Size) + " 字节，超过单个文件上限 " +
                                           std::to_string(limits.MaxFile) + " 字节"));
    }
    total += e.Size;
    if (total > limits.MaxTotal) {
      return fail(sizeExceeded(e.Name, "累计 " + std::to_string(total) + " 字节，超过总上限 " +
                                           std::to_string(limits.MaxTotal) + " 字节"));
    }
    if (auto st = makeBelow(destination, name, false); !st) return st;
    const mode_t mode = (e.Mode & 0111) != 0 ? 0700 : 0600;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return fail(osError(errno, target));
    if (::fchmod(out.get(), mode) != 0) return fail(osError(errno, target));
    if (auto st = tar.copyTo(writer, out.get()); !st) return st;
    if (auto st = out.close(); !st) return st;
  }
}

}  // namespace pq
