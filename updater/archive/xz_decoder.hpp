// Streaming decoder for the .xz items of an update archive.
//
// It accepts one .xz stream of the subset the archive producer writes and nothing more:
//   - check type none, CRC32 or CRC64 (SHA-256 and every other check give XZ_OPTIONS_ERROR);
//   - blocks whose filter chain is LZMA2 alone, or x86 BCJ with an empty property field
//     followed by LZMA2 (any other chain gives XZ_OPTIONS_ERROR);
//   - an LZMA2 dictionary no larger than the limit given at creation, judged from the block
//     header before the dictionary is allocated (larger gives XZ_MEMLIMIT_ERROR).
// The decoder never reads past the stream footer: padding or a second stream after it is left
// untouched in the input window.
//
// The decoder is incremental. Each call consumes from in[in_pos, in_size) and fills
// out[out_pos, out_size), advancing both positions, and resumes exactly where it stopped on
// the next call. Decoded bytes go straight into the caller's output window.
//
// Calling pattern: refill the input window only when it is used up, drain the output window
// only when it is full, call again while the result is XZ_OK; stop on XZ_STREAM_END (after
// draining what is left) or on any other result, which is final for the stream. Output
// produced before a failure is not taken back.
#pragma once

#include <cstddef>
#include <cstdint>

// The window descriptor shared by caller and decoder.
struct XzBuffers {
  const uint8_t* in;  // input window
  size_t in_pos;      // next input byte to consume; advanced by the decoder
  size_t in_size;     // number of valid bytes in `in`
  uint8_t* out;       // output window
  size_t out_pos;     // next output byte to fill; advanced by the decoder
  size_t out_size;    // capacity of `out`
};

// Results of xz_decoder_run.
enum XzResult : int {
  XZ_OK = 0,              // progress made (or the first call in a row without any): call again
  XZ_STREAM_END = 1,      // the stream ended and every check passed
  XZ_MEM_ERROR = 3,       // the dictionary could not be allocated
  XZ_MEMLIMIT_ERROR = 4,  // the stream needs a dictionary larger than the creation limit
  XZ_FORMAT_ERROR = 5,    // the input does not begin with the .xz stream magic
  XZ_OPTIONS_ERROR = 6,   // the stream uses something outside the accepted subset
  XZ_DATA_ERROR = 7,      // corrupt data: a checksum, size, index or footer mismatch, bad LZMA2
  XZ_BUF_ERROR = 8,       // a second call in a row consumed no input and produced no output
};

// Dynamic mode allocates the dictionary when a block header declares its size and replaces it
// when a later block declares a different one, never beyond the creation limit. It is the only
// mode the updater uses.
enum class XzMode { dynamic };

struct XzDecoder;

// A decoder positioned at the start of a stream, or null when memory runs out.
XzDecoder* xz_decoder_create(XzMode mode, uint64_t dictionary_limit);

// Decodes as far as the two windows allow; see the calling pattern above.
XzResult xz_decoder_run(XzDecoder* decoder, XzBuffers* buffers);

// Releases the decoder and its dictionary. Null is accepted.
void xz_decoder_free(XzDecoder* decoder);

// Prepares the checksum tables the decoder uses. The CRC-32 and CRC-64 tables come with
// liblzma as constant data, so there is nothing left to build and the call does nothing; it
// stays part of the interface so that opening an archive keeps one place that readies the
// decoder's global state. Safe to call any number of times.
void xz_checksum_tables_init();
