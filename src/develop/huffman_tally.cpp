// Replaces libjpeg's per-block statistics (htest_one_block) through its entropy module's method
// pointers, which libjpeg calls for every MCU of the counting pass; the writing pass that follows
// is libjpeg's own, with the tables built here from the same counts.
#include "develop/huffman_tally.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it, and jpegint.h needs jpeglib.h.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>
// clang-format on

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
// libjpeg's Huffman table builder: exported by the library, declared only in its private jchuff.h.
void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl, long freq[]);
}

namespace trevane::develop {

static_assert(HuffmanTally::TABLES == NUM_HUFF_TBLS &&
              HuffmanTally::COMPONENTS == MAX_COMPS_IN_SCAN);

namespace {

// Value bits JPEG allows for an 8-bit sample's coefficients (libjpeg's MAX_COEF_BITS).
constexpr int MAX_COEF_BITS = 10;

[[noreturn]] void bad_coefficient(j_compress_ptr cinfo) {
  cinfo->err->msg_code = JERR_BAD_DCT_COEF;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // error_exit never returns
}

// JPEG's zigzag order as natural-order indices: jpeg_natural_order's 64 entries, here as
// constants, which the reordering loop below takes as immediate offsets.
constexpr std::uint8_t ZIGZAG[DCTSIZE2] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// For each byte j of a block's natural-order mask of non-zero coefficients, the zigzag-order bits
// of the coefficients it stands for: the block's mask in zigzag order is eight lookups away, with
// no reordered copy of its coefficients to write and read back.
struct ZigzagBits {
  std::uint64_t of[8][256];
};
constexpr ZigzagBits make_zigzag_bits() {
  int zigzag_at[DCTSIZE2] = {};
  for (int k = 0; k < DCTSIZE2; ++k) zigzag_at[ZIGZAG[k]] = k;
  ZigzagBits z{};
  for (int j = 0; j < 8; ++j)
    for (int byte = 0; byte < 256; ++byte)
      for (int i = 0; i < 8; ++i)
        if (byte >> i & 1) z.of[j][byte] |= std::uint64_t{1} << zigzag_at[8 * j + i];
  return z;
}
constexpr ZigzagBits ZIGZAG_BITS = make_zigzag_bits();

std::uint64_t in_zigzag_order(std::uint64_t natural) {
  std::uint64_t zz = 0;
  for (int j = 0; j < 8; ++j) zz |= ZIGZAG_BITS.of[j][(natural >> (8 * j)) & 0xFF];
  return zz;
}

int bits_of(int magnitude) {
  return magnitude ? 32 - __builtin_clz(static_cast<unsigned>(magnitude)) : 0;
}

// Bit k set where coefficient k (in the block's own, natural order) is not zero.
std::uint64_t nonzero_mask(const JCOEF* zz) {
#if defined(__SSE2__)
  static_assert(sizeof(JCOEF) == 2);
  std::uint64_t zero = 0;
  const __m128i none = _mm_setzero_si128();
  for (int q = 0; q < 4; ++q) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + 16 * q));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zz + 16 * q + 8));
    const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(a, none), _mm_cmpeq_epi16(b, none));
    zero |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(eq)))
            << (16 * q);
  }
  return ~zero;
#else
  std::uint64_t mask = 0;
  for (int k = 0; k < DCTSIZE2; ++k) mask |= static_cast<std::uint64_t>(zz[k] != 0) << k;
  return mask;
#endif
}

// The symbols libjpeg's htest_one_block counts for one block, in the same order of tests: the DC
// difference's size, then each AC run and size (runs past 15 as ZRL), then an EOB after trailing
// zeros.
void tally_block(j_compress_ptr cinfo, const JCOEF* block, int last_dc, long* dc, long* ac) {
  const int diff = block[0] - last_dc;
  const int dc_bits = bits_of(diff < 0 ? -diff : diff);
  if (dc_bits > MAX_COEF_BITS + 1) bad_coefficient(cinfo);
  ++dc[dc_bits];

  std::uint64_t coded = in_zigzag_order(nonzero_mask(block)) & ~std::uint64_t{1};
  int last = 0;
  while (coded) {
    const int k = __builtin_ctzll(coded);
    coded &= coded - 1;
    int run = k - last - 1;
    for (; run > 15; run -= 16) ++ac[0xF0];
    const int v = block[ZIGZAG[k]];
    const int bits = bits_of(v < 0 ? -v : v);
    if (bits > MAX_COEF_BITS) bad_coefficient(cinfo);
    ++ac[(run << 4) + bits];
    last = k;
  }
  if (last < DCTSIZE2 - 1) ++ac[0];
}

boolean tally_mcu(j_compress_ptr cinfo, JBLOCKROW* mcu) {
  auto& t = *static_cast<HuffmanTally*>(cinfo->client_data);
  for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
    const int ci = cinfo->MCU_membership[b];
    const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
    const JCOEF* block = mcu[b][0];
    tally_block(cinfo, block, t.last_dc[ci], t.dc[comp->dc_tbl_no], t.ac[comp->ac_tbl_no]);
    t.last_dc[ci] = block[0];
  }
  return TRUE;
}

// As libjpeg's finish_pass_gather: each table built once (the builder consumes its counts).
void build_tables(j_compress_ptr cinfo) {
  auto& t = *static_cast<HuffmanTally*>(cinfo->client_data);
  bool did_dc[NUM_HUFF_TBLS] = {}, did_ac[NUM_HUFF_TBLS] = {};
  for (int ci = 0; ci < cinfo->comps_in_scan; ++ci) {
    const jpeg_component_info* comp = cinfo->cur_comp_info[ci];
    const int dct = comp->dc_tbl_no, act = comp->ac_tbl_no;
    if (!did_dc[dct]) {
      JHUFF_TBL*& table = cinfo->dc_huff_tbl_ptrs[dct];
      if (!table) table = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
      jpeg_gen_optimal_table(cinfo, table, t.dc[dct]);
      did_dc[dct] = true;
    }
    if (!did_ac[act]) {
      JHUFF_TBL*& table = cinfo->ac_huff_tbl_ptrs[act];
      if (!table) table = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(cinfo));
      jpeg_gen_optimal_table(cinfo, table, t.ac[act]);
      did_ac[act] = true;
    }
  }
}

}  // namespace

void tally_huffman_symbols(j_compress_ptr cinfo, HuffmanTally& tally) {
  if (!cinfo->optimize_coding || cinfo->arith_code || cinfo->progressive_mode ||
      cinfo->restart_interval != 0 || cinfo->num_scans != 1 || cinfo->data_precision != 8)
    return;
  std::memset(&tally, 0, sizeof tally);
  cinfo->client_data = &tally;
  // jpeg_start_compress has begun the counting pass: its per-MCU and closing steps become ours;
  // the writing pass sets libjpeg's own again when it starts.
  cinfo->entropy->encode_mcu = tally_mcu;
  cinfo->entropy->finish_pass = build_tables;
}

}  // namespace trevane::develop
