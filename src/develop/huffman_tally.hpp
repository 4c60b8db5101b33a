// The statistics pass of libjpeg's optimised Huffman coding, done in a fraction of its time.
// With optimize_coding set, libjpeg counts every block's symbols before it writes the file, one
// coefficient at a time and with a bit-counting loop per value: in libjpeg-turbo 2.1 that pass
// took longer than the whole rest of the encode. The counts here are libjpeg's own, symbol for
// symbol, and the tables are built from them by libjpeg's own jpeg_gen_optimal_table, so the file
// it writes is the one it would have written, byte for byte.
#pragma once

struct jpeg_compress_struct;

namespace trevane::develop {

// What the counting pass keeps: symbol counts per Huffman table (257 each, as libjpeg keeps
// them) and each component's last DC value.
struct HuffmanTally {
  static constexpr int TABLES = 4, COMPONENTS = 4;  // libjpeg's NUM_HUFF_TBLS, MAX_COMPS_IN_SCAN
  long dc[TABLES][257];
  long ac[TABLES][257];
  int last_dc[COMPONENTS];
};

// Takes over the statistics pass of `cinfo`, to be called right after jpeg_start_compress.
// `tally` must outlive the encode, and `cinfo->client_data` becomes it. Only a sequential,
// single-scan Huffman encode without restart markers is taken over (what encode_jpeg writes);
// anything else is left to libjpeg.
void tally_huffman_symbols(jpeg_compress_struct* cinfo, HuffmanTally& tally);

}  // namespace trevane::develop
