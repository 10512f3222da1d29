/* Which of ISA-L's implementations an ARM64 static file inflates with.
 * ISA-L picks one per function on its first call, from the CPU features the
 * kernel passes in the auxiliary vector (getauxval(AT_HWCAP)); when that
 * vector does not reach a static file, every function silently falls back
 * to its portable C version. This probe, linked like the release file
 * (zig, static musl, the same libisal.a), inflates a gzip stream ISA-L
 * made and then reads the slots the dispatch filled: the Huffman decoder
 * and the gzip CRC must be the ARM64 assembly versions, never the C ones.
 * Prints "isal probe ok: ..." and exits 0, or says what is wrong and exits 1. */
#include <asm/hwcap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>

#include <isa-l/igzip_lib.h>

typedef void fn(void);

/* The slots ISA-L's dispatch fills on the first call (aarch64_multibinary.h). */
extern fn *decode_huffman_code_block_stateless_dispatcher_info;
extern fn *crc32_gzip_refl_dispatcher_info;

/* The implementations the slots may hold; none is ever called here. */
extern fn decode_huffman_code_block_stateless_aarch64, decode_huffman_code_block_stateless_base;
extern fn crc32_gzip_refl_crc_ext, crc32_gzip_refl_3crc_fold, crc32_gzip_refl_pmull, crc32_gzip_refl_base;

struct impl {
  fn *f;
  const char *name;
  int arm64;
};

static const char *name_of(fn *f, const struct impl *impls, size_t n, int *arm64) {
  for (size_t i = 0; i < n; ++i) {
    if (impls[i].f == f) {
      *arm64 = impls[i].arm64;
      return impls[i].name;
    }
  }
  *arm64 = 0;
  return "(not dispatched)";
}

int main(void) {
  const unsigned long hwcap = getauxval(AT_HWCAP);
  printf("HWCAP 0x%lx:%s%s%s", hwcap, (hwcap & HWCAP_ASIMD) ? " asimd" : "", (hwcap & HWCAP_CRC32) ? " crc32" : "",
         (hwcap & HWCAP_PMULL) ? " pmull" : "");
  /* Every ARMv8-A Linux reports Advanced SIMD; none at all means the
   * auxiliary vector never reached the program. */
  if ((hwcap & HWCAP_ASIMD) == 0) {
    printf("\nisal probe: getauxval(AT_HWCAP) reports no Advanced SIMD\n");
    return 1;
  }

  /* Text-like data over several deflate blocks, so inflating it runs the
   * block decoder, not only the header code. */
  const size_t size = 1 << 20;
  unsigned char *plain = malloc(size), *packed = malloc(size + 65536), *back = malloc(size);
  if (plain == NULL || packed == NULL || back == NULL) return 1;
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    plain[i] = (unsigned char)("abcdefgh \n"[(x >> 16) % 10]);
  }

  struct isal_zstream z;
  isal_deflate_init(&z);
  z.gzip_flag = IGZIP_GZIP;
  z.end_of_stream = 1;
  z.next_in = plain;
  z.avail_in = (uint32_t)size;
  z.next_out = packed;
  z.avail_out = (uint32_t)(size + 65536);
  if (isal_deflate(&z) != COMP_OK || z.internal_state.state != ZSTATE_END) {
    printf("\nisal probe: deflate failed\n");
    return 1;
  }
  const uint32_t packedSize = z.total_out;

  struct inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP;
  s.next_in = packed;
  s.avail_in = packedSize;
  s.next_out = back;
  s.avail_out = (uint32_t)size;
  const int rc = isal_inflate(&s);
  if (rc != ISAL_DECOMP_OK || s.block_state != ISAL_BLOCK_FINISH || s.total_out != size ||
      memcmp(plain, back, size) != 0) {
    printf("\nisal probe: inflate failed (%d) or gave other bytes\n", rc);
    return 1;
  }

  static const struct impl decoders[] = {
      {decode_huffman_code_block_stateless_aarch64, "decode_huffman_code_block_stateless_aarch64", 1},
      {decode_huffman_code_block_stateless_base, "decode_huffman_code_block_stateless_base", 0},
  };
  static const struct impl crcs[] = {
      {crc32_gzip_refl_crc_ext, "crc32_gzip_refl_crc_ext", 1},
      {crc32_gzip_refl_3crc_fold, "crc32_gzip_refl_3crc_fold", 1},
      {crc32_gzip_refl_pmull, "crc32_gzip_refl_pmull", 1},
      {crc32_gzip_refl_base, "crc32_gzip_refl_base", 0},
  };
  int decoderArm64, crcArm64;
  const char *decoder = name_of(decode_huffman_code_block_stateless_dispatcher_info, decoders,
                                sizeof decoders / sizeof decoders[0], &decoderArm64);
  const char *crc = name_of(crc32_gzip_refl_dispatcher_info, crcs, sizeof crcs / sizeof crcs[0], &crcArm64);
  printf("; inflate ran %s, gzip CRC %s\n", decoder, crc);
  if (!decoderArm64 || !crcArm64) {
    printf("isal probe: inflate did not run ISA-L's ARM64 assembly\n");
    return 1;
  }
  printf("isal probe ok\n");
  return 0;
}
