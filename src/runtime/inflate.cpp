#include "runtime/inflate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#if PQ_INFLATE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace pq {

namespace {

Error gzipError(const char* what) { return newError(std::string("gzip: ") + what); }

struct Step {
  size_t Consumed = 0;
  size_t Produced = 0;
  bool MemberEnded = false;
};

}  // namespace

#if PQ_INFLATE_ISAL

// ISA-L inflates the deflate data and checks the trailer; the header is
// read here, because ISA-L 2.30 miscomputes the header CRC (FHCRC) when
// the header arrives in pieces.
struct GzipReader::Engine {
  enum class Phase { Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Body };
  static constexpr unsigned char kExtra = 0x04, kName = 0x08, kComment = 0x10, kHeaderCrc = 0x02;

  inflate_state State;
  Phase At = Phase::Fixed;  // where in the member the next byte belongs
  unsigned char Flags = 0;
  size_t Seen = 0;       // bytes of the current header field read so far
  size_t Remaining = 0;  // bytes of the extra field still to skip
  uint16_t StoredCrc = 0;
  uint32_t HeaderCrc = 0;

  Status init() {
    reset();
    return {};
  }
  void reset() {
    isal_inflate_init(&State);
    State.crc_flag = ISAL_GZIP_NO_HDR_VER;
    At = Phase::Fixed;
    Flags = 0;
    Seen = Remaining = 0;
    StoredCrc = 0;
    HeaderCrc = 0;
  }

  // The phase after the fields flagged in the header that follow `after`.
  Phase nextField(Phase after) const {
    if (after < Phase::ExtraLength && (Flags & kExtra) != 0) return Phase::ExtraLength;
    if (after < Phase::Name && (Flags & kName) != 0) return Phase::Name;
    if (after < Phase::Comment && (Flags & kComment) != 0) return Phase::Comment;
    if (after < Phase::HeaderCrc && (Flags & kHeaderCrc) != 0) return Phase::HeaderCrc;
    return Phase::Body;
  }

  // Consumes header bytes; the magic, method and flags were judged already.
  Result<size_t> header(const unsigned char* in, size_t avail) {
    size_t i = 0;
    while (i < avail && At != Phase::Body) {
      const unsigned char b = in[i++];
      if (At != Phase::HeaderCrc) HeaderCrc = crc32_gzip_refl(HeaderCrc, &b, 1);
      switch (At) {
        case Phase::Fixed:
          if (Seen == 3) Flags = b;
          if (++Seen == 10) {
            At = nextField(Phase::Fixed);
            Seen = 0;
          }
          break;
        case Phase::ExtraLength:
          Remaining |= static_cast<size_t>(b) << (8 * Seen);
          if (++Seen == 2) {
            At = Remaining > 0 ? Phase::Extra : nextField(Phase::Extra);
            Seen = 0;
          }
          break;
        case Phase::Extra:
          if (--Remaining == 0) At = nextField(Phase::Extra);
          break;
        case Phase::Name:
        case Phase::Comment:
          if (b == 0) At = nextField(At);
          break;
        case Phase::HeaderCrc:
          StoredCrc |= static_cast<uint16_t>(b << (8 * Seen));
          if (++Seen == 2) {
            if (StoredCrc != (HeaderCrc & 0xffff)) return fail(gzipError("header crc mismatch"));
            At = Phase::Body;
          }
          break;
        case Phase::Body:
          break;
      }
    }
    return i;
  }

  Result<Step> step(const unsigned char* in, size_t avail, char* out, size_t n) {
    if (At != Phase::Body) {
      auto used = header(in, avail);
      if (!used) return fail(used.error());
      return Step{.Consumed = *used};
    }
    State.next_in = const_cast<unsigned char*>(in);
    State.avail_in = static_cast<uint32_t>(avail);
    State.next_out = reinterpret_cast<uint8_t*>(out);
    State.avail_out = static_cast<uint32_t>(n);
    switch (isal_inflate(&State)) {
      case ISAL_DECOMP_OK:
      case ISAL_END_INPUT:
      case ISAL_OUT_OVERFLOW:
        break;
      case ISAL_INCORRECT_CHECKSUM:
        // The trailer holds the CRC and the length; ISA-L reports either
        // mismatch alike.
        return fail(gzipError("incorrect data check"));
      case ISAL_INVALID_LOOKBACK:
        return fail(gzipError("invalid distance too far back"));
      case ISAL_INVALID_BLOCK:
        return fail(gzipError("invalid block"));
      case ISAL_INVALID_SYMBOL:
        return fail(gzipError("invalid code"));
      default:
        return fail(gzipError("invalid data"));
    }
    return Step{.Consumed = avail - State.avail_in,
                .Produced = n - State.avail_out,
                .MemberEnded = State.block_state == ISAL_BLOCK_FINISH};
  }
};

const char* GzipReader::engine() { return "ISA-L " PQ_ISAL_VERSION; }

#else

struct GzipReader::Engine {
  z_stream Z{};
  bool Ready = false;

  ~Engine() {
    if (Ready) inflateEnd(&Z);
  }
  Status init() {
    if (inflateInit2(&Z, 16 + MAX_WBITS) != Z_OK) return fail(gzipError("cannot initialise"));
    Ready = true;
    return {};
  }
  void reset() { inflateReset(&Z); }

  Result<Step> step(const unsigned char* in, size_t avail, char* out, size_t n) {
    Z.next_in = const_cast<Bytef*>(in);
    Z.avail_in = static_cast<uInt>(avail);
    Z.next_out = reinterpret_cast<Bytef*>(out);
    Z.avail_out = static_cast<uInt>(n);
    const int rc = inflate(&Z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(gzipError(Z.msg != nullptr ? Z.msg : "invalid data"));
    }
    return Step{.Consumed = avail - Z.avail_in, .Produced = n - Z.avail_out, .MemberEnded = rc == Z_STREAM_END};
  }
};

const char* GzipReader::engine() {
  static const std::string name = std::string("zlib ") + zlibVersion();
  return name.c_str();
}

#endif

GzipReader::GzipReader(int fd, size_t inputSize)
    : fd_(fd), inputSize_(inputSize == 0 ? 1 : inputSize), in_(new unsigned char[inputSize_]) {}

GzipReader::~GzipReader() = default;

Status GzipReader::init() {
  engine_ = std::make_unique<Engine>();
  return engine_->init();
}

// The magic, method and flags bytes are judged here rather than by the
// engine, so that both engines name the same fault, and do so on the
// first wrong byte rather than once a whole header has arrived.
Status GzipReader::checkHeaderStart() {
  static constexpr unsigned char kMagic[2] = {0x1f, 0x8b};
  for (size_t i = 0; headerSeen_ < 4 && i < avail_; ++i, ++headerSeen_) {
    const unsigned char b = next_[i];
    if (headerSeen_ < 2 && b != kMagic[headerSeen_]) return fail(gzipError("incorrect header check"));
    if (headerSeen_ == 2 && b != 8) return fail(gzipError("unknown compression method"));
    if (headerSeen_ == 3 && (b & 0xe0) != 0) return fail(gzipError("unknown header flags set"));
  }
  return {};
}

Result<size_t> GzipReader::read(char* out, size_t n) {
  if (finished_ || n == 0) return 0;
  if (!engine_) return fail(gzipError("not initialised"));
  // The engines take at most 4 GiB a call.
  n = std::min<size_t>(n, 1u << 30);
  size_t produced = 0;
  while (produced == 0) {
    if (avail_ == 0) {
      ssize_t got;
      do {
        got = ::read(fd_, in_.get(), inputSize_);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail(osError(errno));
      if (got == 0) {
        if (!memberEnded_) return fail(newError("unexpected EOF"));
        finished_ = true;
        return 0;
      }
      next_ = in_.get();
      avail_ = static_cast<size_t>(got);
    }
    if (memberEnded_) {
      // Another member follows; anything that is not gzip fails its header.
      engine_->reset();
      memberEnded_ = false;
      headerSeen_ = 0;
    }
    if (auto st = checkHeaderStart(); !st) return fail(st.error());
    auto step = engine_->step(next_, avail_, out, n);
    if (!step) return fail(step.error());
    next_ += step->Consumed;
    avail_ -= step->Consumed;
    produced = step->Produced;
    memberEnded_ = step->MemberEnded;
    // Neither engine stops with input and room left unless the member has
    // ended; a stop without progress would otherwise spin here for ever.
    if (!memberEnded_ && produced == 0 && step->Consumed == 0 && avail_ > 0) {
      return fail(gzipError("invalid data"));
    }
  }
  return produced;
}

}  // namespace pq
