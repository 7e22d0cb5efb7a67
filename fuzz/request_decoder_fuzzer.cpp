// Feeds arbitrary bodies to the check request decoder: whatever a client posts must end in a
// request or a failure text, never in a crash, a hang or a read outside the body. A decoded
// request also goes through its debug form, which prints every field the decoder filled.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messages/debug_form.hpp"
#include "messages/request_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = sentrel::messages::decode_website_request(body);
  if (decoded) {
    const std::string form = sentrel::messages::debug_form(decoded.value());
    if (form.empty()) __builtin_trap();
  } else if (decoded.error().text.rfind("failed to decode Protobuf message: ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
