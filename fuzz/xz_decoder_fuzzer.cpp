// Feeds arbitrary bytes to the .xz decoder through the archive reader's calling pattern, with
// window sizes taken from the input so that every header and block straddles windows in many
// ways. The first two bytes choose the input and output window sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/xz_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t in_window = 1 + data[0] % 64 * (data[0] >= 128 ? 1024 : 1);
  const size_t out_window = 1 + data[1] * 97;
  const uint8_t* stream = data + 2;
  const size_t stream_size = size - 2;

  XzDecoder* decoder = xz_decoder_create(XzMode::dynamic, 64u << 20);
  if (decoder == nullptr) return 0;
  std::vector<uint8_t> out(out_window);
  XzBuffers b{stream, 0, 0, out.data(), 0, out.size()};
  size_t fed = 0;
  XzResult result;
  do {
    if (b.in_pos == b.in_size && fed < stream_size) {
      b.in = stream + fed;
      b.in_pos = 0;
      b.in_size = stream_size - fed < in_window ? stream_size - fed : in_window;
      fed += b.in_size;
    }
    result = xz_decoder_run(decoder, &b);
    if (b.out_pos == b.out_size) b.out_pos = 0;
  } while (result == XZ_OK);
  xz_decoder_free(decoder);
  return 0;
}
