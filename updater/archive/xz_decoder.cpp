// The .xz stream decoder, built from liblzma's block-level pieces: the stream header and footer
// parsers, the block header parser, the block decoder and the index hash. Driving the pieces
// ourselves (instead of liblzma's whole-stream decoder) is what lets us refuse everything
// outside the accepted subset and judge the dictionary size before anything is allocated.
#include "archive/xz_decoder.hpp"

#include <lzma.h>

#include <new>

namespace {

constexpr size_t kStreamHeaderSize = LZMA_STREAM_HEADER_SIZE;
constexpr size_t kBlockHeaderSizeMax = LZMA_BLOCK_HEADER_SIZE_MAX;
// Largest LZMA2 dictionary-size property we accept; 40 would mean a 4 GiB - 1 dictionary.
constexpr unsigned kLzma2DictionaryPropertyMax = 39;

enum class Stage {
  stream_header,
  block_start,
  block_header,
  block_data,
  index,
  stream_footer,
  done
};

}  // namespace

struct XzDecoder {
  uint64_t dictionary_limit = 0;
  Stage stage = Stage::stream_header;

  // Headers and the footer are gathered here when they straddle input windows.
  uint8_t staging[kBlockHeaderSizeMax];
  size_t staged = 0;
  size_t staging_needed = kStreamHeaderSize;

  lzma_stream_flags stream_flags{};
  lzma_block block{};
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_stream block_stream = LZMA_STREAM_INIT;
  lzma_index_hash* index_hash = nullptr;

  // Set by a call that returned XZ_OK without progress.
  bool stalled = false;
  // The result every call returns once the stream has ended or failed.
  XzResult final_result = XZ_OK;
};

namespace {

// Appends input to the staging buffer until it holds `staging_needed` bytes.
bool stage_input(XzDecoder& d, XzBuffers& b) {
  while (d.staged < d.staging_needed && b.in_pos < b.in_size) {
    size_t take = d.staging_needed - d.staged;
    if (take > b.in_size - b.in_pos) take = b.in_size - b.in_pos;
    for (size_t i = 0; i < take; ++i) d.staging[d.staged + i] = b.in[b.in_pos + i];
    d.staged += take;
    b.in_pos += take;
  }
  return d.staged == d.staging_needed;
}

void expect_staged(XzDecoder& d, size_t size) {
  d.staged = 0;
  d.staging_needed = size;
}

XzResult decode_stream_header(XzDecoder& d) {
  switch (lzma_stream_header_decode(&d.stream_flags, d.staging)) {
    case LZMA_OK: break;
    case LZMA_FORMAT_ERROR: return XZ_FORMAT_ERROR;
    case LZMA_DATA_ERROR: return XZ_DATA_ERROR;
    default: return XZ_OPTIONS_ERROR;
  }
  switch (d.stream_flags.check) {
    case LZMA_CHECK_NONE:
    case LZMA_CHECK_CRC32:
    case LZMA_CHECK_CRC64: return XZ_OK;
    default: return XZ_OPTIONS_ERROR;
  }
}

// One filter as written in a block header, before liblzma interprets its properties.
struct RawFilter {
  lzma_vli id = 0;
  lzma_vli property_size = 0;
  const uint8_t* properties = nullptr;
};

bool read_vli(const uint8_t* header, size_t end, size_t& pos, lzma_vli& value) {
  size_t vli_pos = 0;
  value = 0;
  return lzma_vli_decode(&value, &vli_pos, header, &pos, end) == LZMA_STREAM_END;
}

// Checks the filter chain of a block header that liblzma has already parsed and accepted, so
// its layout is known to be sound. The raw bytes are read again because liblzma's decoded form
// no longer tells an empty x86 property field from an explicit start offset of zero.
XzResult check_filter_chain(const uint8_t* header, size_t header_size, uint64_t dictionary_limit) {
  const size_t end = header_size - 4;  // the CRC-32 closes the header
  size_t pos = 1;
  const uint8_t flags = header[pos++];
  const size_t filter_count = (flags & 0x03) + 1;
  if (filter_count > 2) return XZ_OPTIONS_ERROR;
  lzma_vli ignored;
  if ((flags & 0x40) && !read_vli(header, end, pos, ignored)) return XZ_OPTIONS_ERROR;
  if ((flags & 0x80) && !read_vli(header, end, pos, ignored)) return XZ_OPTIONS_ERROR;

  RawFilter chain[2];
  for (size_t i = 0; i < filter_count; ++i) {
    RawFilter& f = chain[i];
    if (!read_vli(header, end, pos, f.id) || !read_vli(header, end, pos, f.property_size) ||
        f.property_size > end - pos)
      return XZ_OPTIONS_ERROR;
    f.properties = header + pos;
    pos += f.property_size;
  }

  if (filter_count == 2 && (chain[0].id != LZMA_FILTER_X86 || chain[0].property_size != 0))
    return XZ_OPTIONS_ERROR;
  const RawFilter& lzma2 = chain[filter_count - 1];
  if (lzma2.id != LZMA_FILTER_LZMA2 || lzma2.property_size != 1) return XZ_OPTIONS_ERROR;
  const unsigned property = lzma2.properties[0];
  if (property > kLzma2DictionaryPropertyMax) return XZ_OPTIONS_ERROR;
  const uint64_t dictionary_size = uint64_t{2 + (property & 1)} << (property / 2 + 11);
  if (dictionary_size > dictionary_limit) return XZ_MEMLIMIT_ERROR;
  return XZ_OK;
}

// Parses the staged block header and starts the block decoder on it.
XzResult start_block(XzDecoder& d) {
  d.block = lzma_block{};
  d.block.version = 1;
  d.block.check = d.stream_flags.check;
  d.block.header_size = static_cast<uint32_t>(d.staged);
  d.block.filters = d.filters;
  switch (lzma_block_header_decode(&d.block, nullptr, d.staging)) {
    case LZMA_OK: break;
    case LZMA_DATA_ERROR: return XZ_DATA_ERROR;
    default: return XZ_OPTIONS_ERROR;
  }
  XzResult result = check_filter_chain(d.staging, d.staged, d.dictionary_limit);
  if (result == XZ_OK) {
    switch (lzma_block_decoder(&d.block_stream, &d.block)) {
      case LZMA_OK: break;
      case LZMA_MEM_ERROR: result = XZ_MEM_ERROR; break;
      default: result = XZ_OPTIONS_ERROR; break;
    }
  }
  // The block decoder keeps what it needs; the parsed filter options are no longer used.
  lzma_filters_free(d.filters, nullptr);
  return result;
}

// One pass of the block decoder over the windows. Returns XZ_STREAM_END when the block, its
// padding and its check are complete.
XzResult decode_block_data(XzDecoder& d, XzBuffers& b) {
  lzma_stream& s = d.block_stream;
  s.next_in = b.in + b.in_pos;
  s.avail_in = b.in_size - b.in_pos;
  s.next_out = b.out + b.out_pos;
  s.avail_out = b.out_size - b.out_pos;
  const lzma_ret ret = lzma_code(&s, LZMA_RUN);
  b.in_pos = b.in_size - s.avail_in;
  b.out_pos = b.out_size - s.avail_out;
  switch (ret) {
    case LZMA_OK:
    case LZMA_BUF_ERROR:  // liblzma's own no-progress report; ours is kept by xz_decoder_run
      return XZ_OK;
    case LZMA_STREAM_END:
      return lzma_index_hash_append(d.index_hash, lzma_block_unpadded_size(&d.block),
                                    d.block.uncompressed_size) == LZMA_OK
                 ? XZ_STREAM_END
                 : XZ_DATA_ERROR;
    case LZMA_MEM_ERROR: return XZ_MEM_ERROR;
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK: return XZ_OPTIONS_ERROR;
    default: return XZ_DATA_ERROR;
  }
}

XzResult decode_stream_footer(XzDecoder& d) {
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, d.staging) != LZMA_OK ||
      lzma_stream_flags_compare(&d.stream_flags, &footer) != LZMA_OK ||
      footer.backward_size != lzma_index_hash_size(d.index_hash))
    return XZ_DATA_ERROR;
  return XZ_STREAM_END;
}

// Advances through the stream as far as the windows allow.
XzResult decode(XzDecoder& d, XzBuffers& b) {
  for (;;) {
    switch (d.stage) {
      case Stage::stream_header: {
        if (!stage_input(d, b)) return XZ_OK;
        const XzResult result = decode_stream_header(d);
        if (result != XZ_OK) return result;
        d.stage = Stage::block_start;
        break;
      }
      case Stage::block_start:
        if (b.in_pos == b.in_size) return XZ_OK;
        // A size byte of zero is the index indicator, which the index hash reads itself.
        if (b.in[b.in_pos] == 0) {
          d.stage = Stage::index;
        } else {
          expect_staged(d, lzma_block_header_size_decode(b.in[b.in_pos]));
          d.stage = Stage::block_header;
        }
        break;
      case Stage::block_header: {
        if (!stage_input(d, b)) return XZ_OK;
        const XzResult result = start_block(d);
        if (result != XZ_OK) return result;
        d.stage = Stage::block_data;
        break;
      }
      case Stage::block_data: {
        const XzResult result = decode_block_data(d, b);
        if (result != XZ_STREAM_END) return result;
        d.stage = Stage::block_start;
        break;
      }
      case Stage::index:
        if (b.in_pos == b.in_size) return XZ_OK;
        switch (lzma_index_hash_decode(d.index_hash, b.in, &b.in_pos, b.in_size)) {
          case LZMA_OK: return XZ_OK;
          case LZMA_STREAM_END:
            expect_staged(d, kStreamHeaderSize);
            d.stage = Stage::stream_footer;
            break;
          default: return XZ_DATA_ERROR;
        }
        break;
      case Stage::stream_footer: {
        if (!stage_input(d, b)) return XZ_OK;
        d.stage = Stage::done;
        return decode_stream_footer(d);
      }
      case Stage::done: return XZ_STREAM_END;
    }
  }
}

}  // namespace

XzDecoder* xz_decoder_create(XzMode, uint64_t dictionary_limit) {
  auto* decoder = new (std::nothrow) XzDecoder;
  if (decoder == nullptr) return nullptr;
  decoder->dictionary_limit = dictionary_limit;
  decoder->filters[0].id = LZMA_VLI_UNKNOWN;
  decoder->index_hash = lzma_index_hash_init(nullptr, nullptr);
  if (decoder->index_hash == nullptr) {
    delete decoder;
    return nullptr;
  }
  return decoder;
}

XzResult xz_decoder_run(XzDecoder* decoder, XzBuffers* buffers) {
  XzDecoder& d = *decoder;
  if (d.final_result != XZ_OK) return d.final_result;

  const size_t in_start = buffers->in_pos;
  const size_t out_start = buffers->out_pos;
  XzResult result = decode(d, *buffers);
  if (result == XZ_OK) {
    const bool progress = buffers->in_pos != in_start || buffers->out_pos != out_start;
    if (progress || !d.stalled) {
      d.stalled = !progress;
      return XZ_OK;
    }
    result = XZ_BUF_ERROR;
  }
  d.stalled = false;
  d.final_result = result;
  return result;
}

void xz_decoder_free(XzDecoder* decoder) {
  if (decoder == nullptr) return;
  lzma_end(&decoder->block_stream);
  lzma_index_hash_end(decoder->index_hash, nullptr);
  delete decoder;
}

void xz_checksum_tables_init() {}
