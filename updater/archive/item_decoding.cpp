/*
 * Runs one stored item through a fresh .xz decoder that a scope guard frees on every return,
 * refilling the input window from the archive whenever the decoder has used it up and emptying the
 * output window into the sink whenever it fills.
 */
#include "archive/item_decoding.hpp"

#include "archive/xz_decoder.hpp"

namespace {

struct DecoderHandle {
  XzDecoder* decoder;
  ~DecoderHandle() { xz_decoder_free(decoder); }
};

}  // namespace

UpdateStatus decode_stored_item(ZekArchive* archive, const ZekEntry& item,
                                std::uint64_t dictionary_limit, const ItemWindows& windows,
                                DecodedSink& sink) {
  DecoderHandle handle{xz_decoder_create(XzMode::dynamic, dictionary_limit)};
  if (handle.decoder == nullptr) return kStatusDecompressFailed;

  XzBuffers buffers{windows.in, 0, 0, windows.out, 0, windows.out_size};
  std::uint32_t consumed = 0;
  XzResult result;
  do {
    if (item.length == 0) return kStatusEmptyItem;
    // A read happens only when the last one is used up and stored bytes remain; once all are read,
    // the decoder keeps running on empty input until it reports the stream's end or an error.
    if (consumed < item.length && buffers.in_pos == buffers.in_size) {
      long count = zek_read_at(archive, &item, consumed, windows.in, windows.in_size);
      if (count <= 0) return kStatusReadError;
      consumed += static_cast<std::uint32_t>(count);
      buffers.in_pos = 0;
      buffers.in_size = static_cast<std::size_t>(count);
    }
    result = xz_decoder_run(handle.decoder, &buffers);
    // Only a full window goes to the sink inside the loop, so the bytes left in `out` after
    // XZ_STREAM_END are handed over last, in the final take.
    if (buffers.out_pos == buffers.out_size) {
      if (!sink.take(windows.out, windows.out_size)) return kStatusExtractWriteFailed;
      buffers.out_pos = 0;
    }
  } while (result == XZ_OK);

  if (result != XZ_STREAM_END) return kStatusDecompressFailed;
  return sink.take(windows.out, buffers.out_pos) ? kStatusOk : kStatusExtractWriteFailed;
}
