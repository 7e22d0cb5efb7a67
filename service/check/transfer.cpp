#include "check/transfer.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "check/client_identity.hpp"
#include "common/header_rules.hpp"

namespace sentrel::check {
namespace {

constexpr const char* kFetchedProtocols = "http,https";

long curl_http_version(messages::Version version) {
  switch (version) {
    case messages::Version::Http09: return CURL_HTTP_VERSION_NONE;
    case messages::Version::Http10: return CURL_HTTP_VERSION_1_0;
    case messages::Version::Http11: return CURL_HTTP_VERSION_1_1;
    case messages::Version::Http2: return CURL_HTTP_VERSION_2_0;
    case messages::Version::Auto: break;
  }
  return CURL_HTTP_VERSION_NONE;
}

const messages::Header* find_header(const std::vector<messages::Header>& headers,
                                    std::string_view name) {
  for (const auto& header : headers)
    if (header.name == name) return &header;  // names are already in lower case
  return nullptr;
}

// The body size libcurl announces: a decimal Content-Length of the check's own headers, else
// the body's length.
curl_off_t announced_body_size(const std::vector<messages::Header>& headers,
                               std::size_t body_length) {
  if (const auto* header = find_header(headers, "content-length")) {
    const std::string& text = header->value;
    curl_off_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '-')
      return value;
  }
  return static_cast<curl_off_t>(body_length);
}

// Keeps the transfer and every redirect to http and https and sets the peer and host name
// verification. A libcurl that refused one of these would fetch file: URLs or trust any peer
// without a word, so each refusal fails the transfer.
Result<void, CURLcode> restrict_transfer(CURL* e, bool verify_tls) {
  const CURLcode results[] = {
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kFetchedProtocols),
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kFetchedProtocols),
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L),
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L),
  };
  for (const CURLcode result : results)
    if (result != CURLE_OK) return result;
  return {};
}

}  // namespace

const std::string& default_user_agent() {
  static const std::string agent = std::string(kClientName) + "/" + std::string(kClientVersion) +
                                   " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

Transfer::Transfer(std::string body, std::uint64_t content_limit, asio::any_io_executor worker)
    : body_(std::move(body)), content_limit_(content_limit), worker_(std::move(worker)) {}

Transfer::~Transfer() {
  release_easy();
  curl_slist_free_all(header_lines_);
}

Result<std::shared_ptr<Transfer>, TransferFailure> Transfer::create(TransferDescription description,
                                                                    std::uint64_t content_limit,
                                                                    asio::any_io_executor worker) {
  std::shared_ptr<Transfer> transfer(
      new Transfer(std::move(description.body), content_limit, std::move(worker)));
  if (auto configured = transfer->configure(description); !configured) {
    return failure_from_curl(configured.error(), {});
  }
  return transfer;
}

Result<void, CURLcode> Transfer::configure(const TransferDescription& d) {
  easy_ = curl_easy_init();
  if (!easy_) return CURLE_OUT_OF_MEMORY;
  for (const auto& header : d.headers) {
    std::string line = header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(header_lines_, line.c_str());
    if (!grown) return CURLE_OUT_OF_MEMORY;
    header_lines_ = grown;
  }

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, d.uri.c_str());
  if (d.version != messages::Version::Auto)
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, curl_http_version(d.version));
  // Refused when libcurl resolves without c-ares; the system resolver then serves the check.
  if (!d.dns_servers.empty()) curl_easy_setopt(e, CURLOPT_DNS_SERVERS, d.dns_servers.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.connect_timeout_ms));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(d.total_timeout_ms));
  if (auto restricted = restrict_transfer(e, d.verify_tls); !restricted) return restricted;

  const long has_body = body_.empty() ? 0L : 1L;
  switch (d.method) {
    case messages::Method::Get:
      if (!has_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      }
      [[fallthrough]];
    case messages::Method::Delete:
    case messages::Method::Patch:
      curl_easy_setopt(e, CURLOPT_UPLOAD, has_body);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(d.method));
      break;
    case messages::Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
    case messages::Method::Put: curl_easy_setopt(e, CURLOPT_UPLOAD, 1L); break;
    case messages::Method::Head:
      curl_easy_setopt(e, CURLOPT_UPLOAD, has_body);
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
  }
  const curl_off_t body_size = announced_body_size(d.headers, body_.size());
  curl_easy_setopt(
      e,
      d.method == messages::Method::Post ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE,
      body_size);
  if (header_lines_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_lines_);
  if (d.max_redirects == 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(d.max_redirects));
  }

  // The same for every check.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const auto* accept_encoding = find_header(d.headers, "accept-encoding");
  const bool own_encoding = accept_encoding && is_visible_ascii(accept_encoding->value);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, own_encoding ? accept_encoding->value.c_str() : "");
  if (!find_header(d.headers, "user-agent"))
    curl_easy_setopt(e, CURLOPT_USERAGENT, default_user_agent().c_str());

  // How the client follows the transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  return {};
}

Transfer* Transfer::of(CURL* easy) {
  char* self = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &self);
  return reinterpret_cast<Transfer*>(self);
}

void Transfer::release_easy() {
  if (easy_) curl_easy_cleanup(std::exchange(easy_, nullptr));
}

// ---- client thread ----

void Transfer::complete_head() {
  head_complete_ = true;
  head_time_ = std::chrono::steady_clock::now();
}

// The one place where a transfer ends: from here on only the worker touches the outcome.
void Transfer::end(TransferOutcome outcome) {
  outcome_.emplace(std::move(outcome));
  if (notify_list_) notify_list_->push_back(this);
}

void Transfer::end_body(BodyEnd body_end) {
  end(TransferredResponse{head_.take(), std::move(body_end), head_time_,
                          std::chrono::steady_clock::now()});
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (t->head_complete_) return length;  // trailers of the final response
  return t->head_.feed(std::string_view(data, length)) ? length : 0;
}

// Body bytes are counted, never kept. Once the content limit is reached the read is complete:
// a byte beyond it in the same piece is the probe's finding, and the transfer is ended there.
std::size_t Transfer::on_body(char*, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (!t->head_complete_) {
    if (!t->head_.has_head()) return 0;
    t->complete_head();
  }
  const std::uint64_t room = t->content_limit_ - t->received_;
  if (length < room) {
    t->received_ += length;
    return length;
  }
  t->received_ = t->content_limit_;
  t->end_body(BodyEnd{t->content_limit_, length > room, std::nullopt});
  return 0;  // stops the transfer; libcurl reports a write error that is ignored
}

// The request body comes from the check's own copy and never from beyond its end, whatever
// size the headers announce.
std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = std::min(size * count, t->body_.size() - t->body_sent_);
  std::memcpy(buffer, t->body_.data() + t->body_sent_, n);
  t->body_sent_ += n;
  return n;
}

// Rewinds for a redirect that sends the body again.
int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body_.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->body_sent_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void Transfer::finish(CURLcode result) {
  if (outcome_) return;  // ended at the content limit
  if (result == CURLE_OK) {
    if (!head_complete_) {
      if (!head_.has_head()) return end(aborted_failure());
      complete_head();
    }
    end_body(BodyEnd{received_, false, std::nullopt});
  } else if (head_complete_) {
    end_body(BodyEnd{received_, false, failure_from_curl(result, error_)});
  } else {
    end(failure_from_curl(result, error_));
  }
}

void Transfer::refuse(CURLMcode result) { end(failure_from_multi(result)); }

// ---- worker ----

void Transfer::deliver() {
  ended_ = true;
  wake();
}

void Transfer::abandon() {
  abandoned_ = true;
  // Resumed from the worker's queue, not from inside the caller.
  asio::post(worker_, [self = shared_from_this()]() { self->wake(); });
}

void Transfer::wake() {
  if (auto waiter = std::move(waiter_)) waiter->resume();
}

}  // namespace sentrel::check
