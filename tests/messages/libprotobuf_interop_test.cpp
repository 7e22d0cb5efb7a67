// Proof that the published schema and the service's own codec agree with libprotobuf: requests
// that libprotobuf serializes from website.proto decode to the same values here, and responses
// encoded here parse to the same values there (and are the very bytes libprotobuf would write).
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "messages/request_decoder.hpp"
#include "messages/response_encoder.hpp"
#include "website.pb.h"

namespace sentrel::messages {
namespace {

namespace pb = sentrel::monitor;

// Converts libprotobuf's generated types into the codec's own structs so the two sides compare
// with the codec's operator==. All three converters share this name, so passing one as a callback
// needs a wrapping lambda.
Header from_reference(const pb::Header& header) { return Header{header.name(), header.value()}; }

// Applies convert to each element of a repeated field. Element must be given explicitly because a
// return type cannot be deduced from the arguments.
template <class Element, class Reference, class Convert>
std::vector<Element> list_from(const Reference& repeated, Convert convert) {
  std::vector<Element> out;
  for (const auto& element : repeated) out.push_back(convert(element));
  return out;
}

// Copies a repeated string field element by element into a vector, keeping empty strings and
// order.
std::vector<std::string> strings_from(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}

// Optional submessages are filled only when libprotobuf reports them present, so an absent one
// stays empty here just as the decoder leaves it. Unknown fields are not carried over, so they
// never affect a comparison.
WebsiteRequest from_reference(const pb::WebsiteRequest& r) {
  WebsiteRequest out{
      .monitor_id = r.monitor_id(),
      .url = r.url(),
      .version = r.version(),
      .dns_servers = strings_from(r.dns_servers()),
      .force_ip_addresses = strings_from(r.force_ip_addresses()),
      .connect_timeout = r.connect_timeout(),
      .idle_timeout = r.idle_timeout(),
      .request_timeout = r.request_timeout(),
      .tls_no_verify_peer = r.tls_no_verify_peer(),
      .tls_no_verify_host = r.tls_no_verify_host(),
      .method = r.method(),
      .headers =
          list_from<Header>(r.headers(), [](const pb::Header& h) { return from_reference(h); }),
      .body = r.body(),
      .redirect_limit = r.redirect_limit(),
      .content_limit = r.content_limit(),
      .accept_status_code_ranges =
          list_from<StatusCodeRange>(r.accept_status_code_ranges(),
                                     [](const auto& range) {
                                       return StatusCodeRange{range.lower(), range.upper()};
                                     }),
      .collection_time = r.collection_time(),
      .enable_logs = r.enable_logs(),
  };
  if (r.has_credentials()) {
    const auto& c = r.credentials();
    out.credentials = Credentials{c.type(), c.username(), c.password()};
  }
  if (r.has_certificate()) {
    const auto& c = r.certificate();
    out.certificate = Certificate{c.type(), c.certificate(), c.key(), c.password()};
  }
  if (r.has_text_check()) {
    const auto& t = r.text_check();
    out.text_check =
        TextCheck{strings_from(t.contain_strings()), strings_from(t.not_contain_strings()),
                  t.is_case_sensitive(), strings_from(t.regular_expressions())};
  }
  if (r.has_header_check()) {
    out.header_check = HeaderCheck{list_from<Header>(
        r.header_check().headers(), [](const pb::Header& h) { return from_reference(h); })};
  }
  // ModifiedCheck has no fields, so only its presence is carried over.
  if (r.has_modified_check()) out.modified_check = ModifiedCheck{};
  return out;
}

WebsiteResponse from_reference(const pb::WebsiteResponse& r) {
  WebsiteResponse out{
      .monitor_id = r.monitor_id(),
      .errors = list_from<CheckError>(r.errors(),
                                      [](const auto& e) {
                                        return CheckError{e.code(), e.message()};
                                      }),
      .version = r.version(),
      .status_code = r.status_code(),
      .headers =
          list_from<Header>(r.headers(), [](const pb::Header& h) { return from_reference(h); }),
      .content_size = r.content_size(),
  };
  // Timings that are present but empty convert to Timings{} rather than to nothing, which keeps
  // presence visible to the comparison.
  if (r.has_timings()) out.timings = Timings{r.timings().total_time(), r.timings().header_time()};
  return out;
}

void add_header(google::protobuf::RepeatedPtrField<pb::Header>* list, const std::string& name,
                const std::string& value) {
  pb::Header* header = list->Add();
  header->set_name(name);
  header->set_value(value);
}

// Every field set, with the extremes of each kind of value.
pb::WebsiteRequest full_reference_request() {
  // This request exercises edge cases in a single message: numbers outside the enums, empty list
  // elements, empty submessages, raw bytes and values at type limits.
  pb::WebsiteRequest r;
  r.set_monitor_id(UINT64_MAX);
  r.set_url("https://example.test/\xC3\xA4\xF0\x9F\x98\x80?q=1");
  // Version 9 and method -3 have no name in their enums; both sides must keep them as plain
  // numbers.
  r.set_version(static_cast<pb::Version>(9));
  r.add_dns_servers("1.1.1.1:53");
  // An empty element in a repeated string must survive as an empty string, not be dropped.
  r.add_dns_servers("");
  r.add_dns_servers("[2001:db8::1]:53");
  r.add_force_ip_addresses("192.0.2.1");
  // With bit 63 set, the varint needs the full ten bytes, seven bits per byte.
  r.set_connect_timeout(1ULL << 63);
  r.set_idle_timeout(1);
  r.set_request_timeout(1200000);
  r.set_tls_no_verify_peer(true);
  r.set_tls_no_verify_host(true);
  r.set_method(static_cast<pb::Method>(-3));
  // The header value holds a zero byte and non-UTF-8 bytes, so it must be read by length and not
  // checked as text.
  add_header(r.mutable_headers(), "x-raw", std::string("\xFF\x00\xFE", 3));
  add_header(r.mutable_headers(), "", "");
  // The credentials type is never set, so the submessage carries only strings and its enum must
  // come back as 0.
  r.mutable_credentials()->set_username("user");
  r.mutable_credentials()->set_password("p\xC3\xA4ss");
  r.mutable_certificate()->set_type(pb::Pem);
  r.mutable_certificate()->set_certificate(std::string("\x30\x82\x00\x80", 4));
  // A 300-byte key needs a two-byte length prefix, because a one-byte varint stops at 127.
  r.mutable_certificate()->set_key(std::string(300, '\x80'));
  r.set_body(std::string("\x00\x01\xC0\xFF", 4));
  r.set_redirect_limit(UINT32_MAX);
  r.set_content_limit(10485760);
  auto* range = r.add_accept_status_code_ranges();
  range->set_lower(200);
  range->set_upper(299);
  // It must decode as a default StatusCodeRange, keeping the list at two entries.
  r.add_accept_status_code_ranges();  // present but empty
  r.mutable_text_check()->add_contain_strings("ok");
  r.mutable_text_check()->add_regular_expressions("^a.*$");
  r.mutable_text_check()->set_is_case_sensitive(true);
  add_header(r.mutable_header_check()->mutable_headers(), "server", "t");
  // Calling the mutable accessor alone marks the empty ModifiedCheck present, so it is written as
  // a zero-length field.
  r.mutable_modified_check();
  r.set_collection_time(1700000000000);
  r.set_enable_logs(true);
  return r;
}

// On failure, ASSERT_TRUE returns only from this helper; the calling test is still marked failed.
void expect_same_decoding(const std::string& serialized, const pb::WebsiteRequest& reference) {
  auto decoded = decode_website_request(serialized);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded.value(), from_reference(reference));
}

TEST(RequestsFromLibprotobuf, EveryFieldWithExtremeValues) {
  const pb::WebsiteRequest reference = full_reference_request();
  expect_same_decoding(reference.SerializeAsString(), reference);
}

TEST(RequestsFromLibprotobuf, EmptyMessageDecodesToDefaults) {
  expect_same_decoding(pb::WebsiteRequest().SerializeAsString(), pb::WebsiteRequest());
}

TEST(RequestsFromLibprotobuf, UnknownFieldsOfEveryWireTypeAreSkipped) {
  pb::WebsiteRequest reference = full_reference_request();
  // Each unknown field uses a different wire type: varint, fixed 32-bit, fixed 64-bit and
  // length-delimited. The last sits at 536870911, the largest field number protobuf allows.
  auto add_unknowns = [](google::protobuf::Message& message) {
    auto* unknown = message.GetReflection()->MutableUnknownFields(&message);
    unknown->AddVarint(99, UINT64_MAX);
    unknown->AddFixed32(100, 0xFFFFFFFF);
    unknown->AddFixed64(101, 1);
    unknown->AddLengthDelimited(536870911, std::string("\xFF\xC0", 2));
  };
  add_unknowns(reference);
  // Unknowns also go inside a repeated submessage, a populated singular one and an empty one, so
  // the nested decoders must skip them as well.
  add_unknowns(*reference.mutable_headers(0));
  add_unknowns(*reference.mutable_text_check());
  add_unknowns(*reference.mutable_modified_check());
  const std::string serialized = reference.SerializeAsString();
  // Guards that the unknowns really reached the bytes; from_reference ignores them, so the
  // expected value matches a request without them.
  ASSERT_GT(serialized.size(), full_reference_request().SerializeAsString().size());
  expect_same_decoding(serialized, reference);
}

// Concatenated messages parse as one: libprotobuf merges singular messages, replaces scalars
// and appends to lists; the codec must do the same.
TEST(RequestsFromLibprotobuf, ConcatenatedMessagesMergeTheSameWay) {
  pb::WebsiteRequest first;
  first.set_url("http://first/");
  first.set_monitor_id(5);
  add_header(first.mutable_headers(), "a", "1");
  first.mutable_text_check()->add_contain_strings("x");
  first.mutable_text_check()->set_is_case_sensitive(true);
  first.mutable_credentials()->set_username("user");
  first.mutable_header_check();

  pb::WebsiteRequest second;
  second.set_url("http://second/");
  add_header(second.mutable_headers(), "b", "2");
  second.mutable_text_check()->add_contain_strings("y");
  second.mutable_text_check()->add_not_contain_strings("z");
  second.mutable_credentials()->set_password("secret");
  add_header(second.mutable_header_check()->mutable_headers(), "h", "");

  const std::string concatenated = first.SerializeAsString() + second.SerializeAsString();
  // libprotobuf's own parse of the concatenation serves as the reference the decoder must match.
  pb::WebsiteRequest merged;
  ASSERT_TRUE(merged.ParseFromString(concatenated));
  expect_same_decoding(concatenated, merged);

  auto decoded = decode_website_request(concatenated);
  ASSERT_TRUE(decoded);
  // The merge rules are also spelled out directly. Lists gather elements from both halves, and
  // is_case_sensitive stays true because nothing in the second half sets it. The credentials
  // combine the first half's username with the second half's password.
  EXPECT_EQ(decoded.value().text_check->contain_strings, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(decoded.value().text_check->is_case_sensitive);
  EXPECT_EQ(decoded.value().credentials, (Credentials{0, "user", "secret"}));
}

// Both sides must agree on which string fields are well-formed UTF-8.
TEST(RequestsFromLibprotobuf, SameVerdictOnUtf8) {
  // libprotobuf logs each string it refuses.
  const auto previous_log_handler = google::protobuf::SetLogHandler(nullptr);
  // The set mixes well-formed and malformed sequences, including a zero byte. All are shorter than
  // 128 bytes, so each length fits the single length byte patched below.
  const std::string samples[] = {
      "plain",
      "\xC3\xA4",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\xEF\xBF\xBF",
      std::string("\x00", 1),
      "\x80",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFF",
      "a\xC3",
      "\xE2\x82",
      "\xE2\x28\xA1",
  };
  for (const std::string& sample : samples) {
    pb::WebsiteRequest single;
    single.set_url("x");
    std::string serialized = single.SerializeAsString();
    // set_url("x") serializes as a key, a one-byte length of 1 and 'x'. Overwriting that length
    // and the bytes after it splices each sample into the url field directly.
    serialized[1] = static_cast<char>(sample.size());
    serialized.replace(2, std::string::npos, sample);
    pb::WebsiteRequest reference;
    const bool reference_accepts = reference.ParseFromString(serialized);
    EXPECT_EQ(static_cast<bool>(decode_website_request(serialized)), reference_accepts)
        << ::testing::PrintToString(sample);
  }
  // The loop uses only EXPECT macros, so this restore is always reached.
  google::protobuf::SetLogHandler(previous_log_handler);
}

// The encoding must pass four checks: it parses, converts back to the same struct, leaves no
// unknown fields (so each field number and wire type matches the schema), and reserializes byte
// for byte.
void expect_libprotobuf_reads(const WebsiteResponse& response) {
  std::string encoded;
  ASSERT_TRUE(encode_website_response(response, encoded));
  pb::WebsiteResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(encoded));
  EXPECT_EQ(from_reference(parsed), response);
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 0);
  // The same layout libprotobuf itself writes.
  EXPECT_EQ(parsed.SerializeAsString(), encoded);
}

TEST(ResponsesToLibprotobuf, ClientFailure) {
  // A failed check carries only monitor_id and errors; every other field stays at its default.
  expect_libprotobuf_reads(WebsiteResponse{
      .monitor_id = 7, .errors = {{8, "ConnectFailed: failed to connect to the server"}}});
}

TEST(ResponsesToLibprotobuf, DeliveredResponseWithRawHeaderValues) {
  // The header values include a zero byte and bytes outside UTF-8, and an empty name and value
  // pair must still be written as an element.
  expect_libprotobuf_reads(WebsiteResponse{
      .monitor_id = UINT64_MAX,
      .errors = {{23, "status 500 not accepted"}, {24, ""}},
      .version = 4,
      .status_code = 500,
      .headers = {{"content-type", "text/html"},
                  {"x-raw", std::string("\xFF\x00\x80", 3)},
                  {"", ""},
                  {"x-empty", ""}},
      .content_size = 10485760,
      .timings = Timings{UINT64_MAX, 0},
  });
}

// libprotobuf writes negative enum numbers as ten-byte varints, so matching it byte for byte
// requires the encoder to do the same. Timings{} is present but empty and must still appear as a
// zero-length field.
TEST(ResponsesToLibprotobuf, NegativeAndUnnamedEnumsAndEmptyTimings) {
  expect_libprotobuf_reads(
      WebsiteResponse{.errors = {{-1, "x"}, {99, ""}}, .version = INT32_MIN, .timings = Timings{}});
}

// An all-default response must encode exactly as libprotobuf writes the same empty message.
TEST(ResponsesToLibprotobuf, DefaultResponse) { expect_libprotobuf_reads(WebsiteResponse{}); }

}  // namespace
}  // namespace sentrel::messages
