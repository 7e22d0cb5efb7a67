#include "messages/response_encoder.hpp"

#include "messages/wire_writer.hpp"

namespace sentrel::messages {
namespace {

using namespace wire;

// The layout of each message: fields in ascending number.
struct PutFields {
  template <class Out>
  void operator()(Out& out, const Header& header) const {
    put_text(out, 1, header.name);
    put_text(out, 2, header.value);
  }

  template <class Out>
  void operator()(Out& out, const CheckError& error) const {
    put_enum(out, 1, error.code);
    put_text(out, 2, error.message);
  }

  template <class Out>
  void operator()(Out& out, const Timings& timings) const {
    put_unsigned(out, 1, timings.total_time);
    put_unsigned(out, 2, timings.header_time);
  }

  // Fields 7 and 9 to 14 are never filled, so they never appear.
  template <class Out>
  void operator()(Out& out, const WebsiteResponse& response) const {
    put_unsigned(out, 1, response.monitor_id);
    for (const CheckError& error : response.errors) put_message(out, 2, error, *this);
    put_enum(out, 3, response.version);
    put_unsigned(out, 4, response.status_code);
    for (const Header& header : response.headers) put_message(out, 5, header, *this);
    put_unsigned(out, 6, response.content_size);
    if (response.timings) put_message(out, 8, *response.timings, *this);
  }
};

std::size_t write_encoding(const WebsiteResponse& response, char* out) {
  WireWriter writer(out);
  PutFields{}(writer, response);
  return writer.written();
}

EncodeError no_room(std::size_t needed, std::size_t available) {
  return EncodeError{"insufficient buffer capacity: the message takes " + std::to_string(needed) +
                     " bytes, the buffer has room for " + std::to_string(available)};
}

}  // namespace

std::size_t encoded_length(const WebsiteResponse& response) {
  LengthCounter counter;
  PutFields{}(counter, response);
  return counter.total();
}

Result<std::size_t, EncodeError> encode_website_response(const WebsiteResponse& response,
                                                         std::span<char> out) {
  const std::size_t needed = encoded_length(response);
  if (out.size() < needed) return no_room(needed, out.size());
  return write_encoding(response, out.data());
}

Result<std::size_t, EncodeError> encode_website_response(const WebsiteResponse& response,
                                                         std::string& out) {
  const std::size_t needed = encoded_length(response);
  const std::size_t available = out.max_size() - out.size();
  if (available < needed) return no_room(needed, available);
  const std::size_t start = out.size();
  out.resize(start + needed);
  return write_encoding(response, out.data() + start);
}

}  // namespace sentrel::messages
