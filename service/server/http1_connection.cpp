#include "server/http1_connection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/beast.hpp"
#include "common/cancel_signal.hpp"
#include "common/http_answer.hpp"
#include "common/result.hpp"
#include "server/handlers.hpp"
#include "server/host_field.hpp"
#include "server/http2_connection.hpp"
#include "server/http_date.hpp"
#include "server/lingering_close.hpp"
#include "server/refusals.hpp"
#include "server/request.hpp"
#include "server/settings.hpp"
#include "server/transfer_coding.hpp"
#include "server/watchdog.hpp"

namespace sentrel::server {
namespace {

namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// HTTP versions as the parser numbers them: major * 10 + minor.
constexpr unsigned kHttp10 = 10;
constexpr unsigned kHttp11 = 11;

// The length of the empty line (CRLF, or a bare LF) that `received` begins with: 0 when it
// begins with anything else, nullopt while it is a lone CR.
std::optional<std::size_t> empty_line_length(std::string_view received) {
  if (received.starts_with('\n')) return 1;
  if (received.starts_with("\r\n")) return 2;
  if (received == "\r") return std::nullopt;
  return 0;
}

// Beast's request parser, keeping the head fields we need and handing each body piece out
// in place (no copy) as `piece`.
//
// Framing: a body is delimited by chunked coding or by Content-Length, never by anything else.
// A Transfer-Encoding is accepted only when it is exactly chunked (transfer_coding.hpp): Beast
// reads any value whose last token merely begins like chunked as chunked, and frames one that
// does not end in chunked as if the field were absent, so that its body would be read as the
// next request. Beast itself refuses a Transfer-Encoding after a Content-Length and a
// Content-Length beside chunked coding, so no request is framed two ways. A field folded onto
// the next line (obs-fold) is refused as well, since Beast joins that line, whatever it holds,
// into the value (RFC 9112 §5.2 allows either).
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {
    // The check endpoint applies its own limit. (Beast 1.74 compares the declared length with
    // an empty optional as "greater", so "no limit" is spelled as the largest value.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::string_view piece;
  unsigned version() const { return version_; }

  // Parses the next bytes of the request, as basic_parser::put does. Every call goes through
  // here, so that a field can look at the line that follows its own.
  std::size_t feed(asio::const_buffer bytes, error_code& error) {
    input_end_ = static_cast<const char*>(bytes.data()) + bytes.size();
    return put(bytes, error);
  }

  // The status of the answer to a request the parser refused: 501 for a transfer coding the
  // service does not apply (RFC 9112 §6.1), 400 for any other fault.
  unsigned refusal_status() const { return unapplied_coding_ ? 501 : 400; }

  // Whether the connection may carry another request after this one. An HTTP/1.0 request with
  // a Transfer-Encoding has framing that HTTP/1.0 does not know, so its connection closes after
  // the answer whatever it asked.
  bool may_keep_alive() const {
    return keep_alive() && !(version_ == kHttp10 && transfer_encoding_);
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    version_ = static_cast<unsigned>(version);
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     error_code& error) override {
    if (folded(name)) {
      error = http::error::bad_value;
      return;
    }
    if (field == http::field::transfer_encoding) {
      // Several field lines make one list (RFC 9110 §5.3).
      std::string& list =
          transfer_encoding_ ? (*transfer_encoding_ += ", ") : transfer_encoding_.emplace();
      list.append(value.data(), value.size());
    }
    head_.add_field({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code& error) override {
    if (transfer_encoding_) {
      const TransferCoding coding = judge_transfer_encoding(*transfer_encoding_);
      unapplied_coding_ = coding == TransferCoding::Unapplied;
      if (coding != TransferCoding::Chunked) {
        error = http::error::bad_transfer_encoding;
        return;
      }
    }
    if (!has_acceptable_host()) error = http::error::bad_field;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    piece = {body.data(), body.size()};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    piece = {body.data(), body.size()};
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // Whether the line of the field named at `name` is followed by one that begins with
  // whitespace: an obsolete line folding. Beast hands a field over only once the byte after its
  // line has arrived, and `name` points into the bytes being parsed.
  bool folded(beast::string_view name) const {
    const char* line_end = std::find(name.data(), input_end_, '\n');
    return line_end != input_end_ && line_end + 1 != input_end_ &&
           (line_end[1] == ' ' || line_end[1] == '\t');
  }

  // RFC 9112 §3.2: an HTTP/1.1 request names its host in exactly one Host field; no request
  // may carry two, or one that is not a valid authority. HTTP/1.0 may leave it out.
  bool has_acceptable_host() const {
    if (head_.host_fields == 0) return version_ == kHttp10;
    return head_.host_fields == 1 && is_valid_host(*head_.host);
  }

  RequestHead& head_;
  unsigned version_ = kHttp11;
  const char* input_end_ = nullptr;
  std::optional<std::string> transfer_encoding_;  // the field lines joined as one list
  bool unapplied_coding_ = false;
};

class Http1Connection final : public Connection,
                              public BodySource,
                              public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, Worker& worker)
      : Connection(worker, metrics::Protocol::Http1),
        socket_(std::move(socket)),
        buffer_(kHttp1BufferLimit),
        watchdog_(socket_.get_executor(), [this] { on_timeout(); }) {
    // Synchronous reads and writes return at once instead of waiting (on_watch_ready,
    // write_answer). Should the call fail, they wait instead, which is merely slower.
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  asio::awaitable<void> run();
  void drain() override;
  asio::awaitable<BodyPiece> next_piece() override;

 private:
  enum class HeadOutcome { Complete, Http2, Closed, TimedOut, Malformed };

  // Where the connection stands with the request it serves; each request goes through these in
  // order, from AwaitingHead to Answering, unless it ends on the way.
  enum class Phase {
    AwaitingHead,   // no byte of the next request has arrived yet
    ReadingHead,    // the request has begun; its head is not complete
    IdleExpired,    // the request timeout passed before any byte of a request arrived
    HeadExpired,    // the request timeout passed with the head begun
    Handling,       // the handler runs and reads the body when it wants
    BodyExpired,    // the handler runs; the body did not arrive whole within the request timeout
    BodyFailed,     // the handler runs; the body stream failed (body_failure_ says how)
    Watching,       // the handler runs with the body read; a wait watches for the client leaving
    PeerGone,       // the client went away before its answer; nothing more is sent
    Answering,      // the answer is being written
    Closing,        // the connection is ending
  };

  asio::awaitable<HeadOutcome> read_head(bool first);
  // Hands the request to the handlers; completes with their answer.
  asio::awaitable<HttpAnswer> answer(CancelSignal& cancel);
  asio::awaitable<Result<void, error_code>> read_more();
  // Room for the next read, at most `room` bytes.
  asio::mutable_buffer prepare_read(std::size_t room);
  asio::awaitable<Result<void, error_code>> write_answer(const HttpAnswer& answer, unsigned version,
                                                         bool keep_alive);
  asio::awaitable<void> close_lingering();
  BodyPiece fail_body(std::string text);
  asio::awaitable<Result<void, error_code>> send_continue();
  void start_watch();
  void on_watch_ready(error_code error);
  void stop_watch();
  void on_timeout();

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::optional<RequestParser> parser_;
  Watchdog watchdog_;
  Phase phase_ = Phase::AwaitingHead;
  // A graceful stop asked the connection to finish the request in progress and close. It can
  // come in any phase, so it is kept beside the phase.
  bool draining_ = false;
  std::string body_failure_;
  // The request asked for "100 Continue" and its body has not been read yet.
  bool continue_pending_ = false;

  // While a handler runs after its body was read, a wait for input stays pending to notice a
  // client that goes away (Watching); pipelined bytes are read then and kept for the parser.
  // Each watch has its own number, so that the completion of a stopped one does nothing.
  CancelSignal* cancel_ = nullptr;
  std::uint64_t watch_number_ = 0;

  std::string answer_head_;
};

asio::awaitable<void> Http1Connection::run() {
  for (bool first = true;; first = false) {
    const HeadOutcome outcome = co_await read_head(first);
    if (outcome == HeadOutcome::Http2) {
      watchdog_.stop();
      hand_over();
      co_await serve_http2(std::move(socket_), std::move(buffer_), worker());
      co_return;
    }
    if (outcome == HeadOutcome::Closed) break;
    // The connection closes after these answers whether or not they could be written.
    if (outcome == HeadOutcome::TimedOut) {
      // A keep-alive connection that stayed silent is simply closed; one that began a
      // request, or a new connection, is told that its request did not arrive in time.
      if (first || phase_ == Phase::HeadExpired) {
        (void)co_await write_answer(
            refuse_connection(socket_, "the request did not arrive in time", empty_answer(408)),
            kHttp11, false);
      }
      break;
    }
    if (outcome == HeadOutcome::Malformed) {
      (void)co_await write_answer(refuse_connection(socket_, "a malformed request head",
                                                    empty_answer(parser_->refusal_status())),
                                  kHttp11, false);
      break;
    }

    CancelSignal cancel;
    cancel_ = &cancel;
    phase_ = Phase::Handling;
    const HttpAnswer reply = co_await answer(cancel);
    watchdog_.disarm();  // a body the handler left unread is never read
    stop_watch();
    cancel_ = nullptr;
    if (phase_ == Phase::PeerGone) break;  // nobody is waiting for the answer
    if (phase_ == Phase::BodyExpired) {
      // Ends as a request whose head did not arrive in time; the handler's answer, made from a
      // failed body, is dropped.
      (void)co_await write_answer(
          refuse_connection(socket_, "the request body did not arrive in time", empty_answer(408)),
          parser_->version(), false);
      break;
    }

    // Unread body bytes must not be parsed as the next request, so the connection closes
    // unless the body was read to its end.
    const bool keep_alive = phase_ != Phase::BodyFailed && parser_->is_done() &&
                            parser_->may_keep_alive() && !draining_;
    phase_ = Phase::Answering;
    const auto written = co_await write_answer(reply, parser_->version(), keep_alive);
    if (!written || !keep_alive) break;
  }
  co_await close_lingering();
}

// The handler's answer resumes this coroutine directly, from inside the handler that delivers
// it, so that an answer costs no further trip through the worker's queue. The resumption is
// move-only and an AnswerHandler must be copyable, hence the shared pointer.
asio::awaitable<HttpAnswer> Http1Connection::answer(CancelSignal& cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpAnswer)>(
      [this, &cancel](auto resume) {
        auto shared = std::make_shared<decltype(resume)>(std::move(resume));
        handle_request(socket_.get_executor(), head_, *this, cancel,
                       [shared](HttpAnswer answer) { (*shared)(std::move(answer)); });
      },
      asio::use_awaitable);
}

void Http1Connection::drain() {
  draining_ = true;
  error_code ignored;
  if (phase_ == Phase::AwaitingHead) socket_.cancel(ignored);
}

void Http1Connection::on_timeout() {
  if (phase_ == Phase::AwaitingHead) {
    phase_ = Phase::IdleExpired;
  } else if (phase_ == Phase::ReadingHead) {
    phase_ = Phase::HeadExpired;
  } else if (phase_ == Phase::Handling) {
    phase_ = Phase::BodyExpired;
    body_failure_ = "the request body did not arrive in time";
  }
  error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<Http1Connection::HeadOutcome> Http1Connection::read_head(bool first) {
  head_.clear();
  parser_.emplace(head_);
  phase_ = buffer_.size() == 0 ? Phase::AwaitingHead : Phase::ReadingHead;
  if (draining_ && phase_ == Phase::AwaitingHead) co_return HeadOutcome::Closed;
  watchdog_.arm(kClientRequestTimeout, shared_from_this());
  bool sniffing = first;  // until the bytes differ from the HTTP/2 preface
  // One empty line before the request line is ignored (RFC 9112 §2.2): some clients send a CRLF
  // after a body.
  bool before_request_line = true;
  for (;;) {
    const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
    if (!received.empty() && phase_ == Phase::AwaitingHead) phase_ = Phase::ReadingHead;
    if (sniffing) {
      const std::size_t common = std::min(received.size(), kHttp2Preface.size());
      sniffing = received.substr(0, common) == kHttp2Preface.substr(0, common);
      if (sniffing && common == kHttp2Preface.size()) co_return HeadOutcome::Http2;
    }
    if (!sniffing && !received.empty()) {
      if (before_request_line) {
        if (const auto empty_line = empty_line_length(received)) {
          before_request_line = false;
          buffer_.consume(*empty_line);
          // The empty line began no request.
          if (buffer_.size() == 0) phase_ = Phase::AwaitingHead;
          continue;
        }
      } else {
        error_code error;
        buffer_.consume(parser_->feed(buffer_.data(), error));
        if (!error) {
          // A body must arrive whole within the same time, counted from the end of the head.
          if (parser_->is_done()) {
            watchdog_.disarm();
          } else {
            watchdog_.arm(kClientRequestTimeout, shared_from_this());
          }
          continue_pending_ =
              head_.expects_continue && parser_->version() == kHttp11 && !parser_->is_done();
          co_return HeadOutcome::Complete;
        }
        if (error != http::error::need_more) {
          watchdog_.disarm();
          co_return HeadOutcome::Malformed;
        }
      }
    }
    if (!co_await read_more()) {
      watchdog_.disarm();
      const bool expired = phase_ == Phase::IdleExpired || phase_ == Phase::HeadExpired;
      co_return expired ? HeadOutcome::TimedOut : HeadOutcome::Closed;
    }
  }
}

asio::awaitable<Result<void, error_code>> Http1Connection::read_more() {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) co_return error_code(http::error::buffer_overflow);
  error_code error;
  const std::size_t count = co_await socket_.async_read_some(
      prepare_read(room), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error;
  buffer_.commit(count);
  co_return Result<void, error_code>();
}

// An empty buffer is given back first, so that a connection waiting on its client or on a held
// check keeps only a small one.
asio::mutable_buffer Http1Connection::prepare_read(std::size_t room) {
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  const std::size_t free = buffer_.capacity() - buffer_.size();
  return buffer_.prepare(std::min(room, std::clamp(free, kFirstReadSize, kReadSize)));
}

// An expired body keeps its phase and text: the read that its timeout cancelled fails too.
BodyPiece Http1Connection::fail_body(std::string text) {
  if (phase_ != Phase::BodyExpired) {
    phase_ = Phase::BodyFailed;
    body_failure_ = std::move(text);
  }
  return {BodyPiece::Kind::Failed, body_failure_};
}

// The interim answer that lets a client waiting on "Expect: 100-continue" send its body.
asio::awaitable<Result<void, error_code>> Http1Connection::send_continue() {
  error_code error;
  co_await asio::async_write(socket_, asio::buffer(kContinue),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error;
  co_return Result<void, error_code>();
}

asio::awaitable<BodyPiece> Http1Connection::next_piece() {
  if (phase_ == Phase::BodyFailed || phase_ == Phase::BodyExpired) {
    co_return BodyPiece{BodyPiece::Kind::Failed, body_failure_};
  }
  // The handler asks for the body, so the service will read it: the client may send it now.
  if (std::exchange(continue_pending_, false)) {
    const auto sent = co_await send_continue();
    if (!sent) co_return fail_body(sent.error().message());
  }
  for (;;) {
    if (parser_->is_done()) {
      watchdog_.disarm();  // the body arrived whole
      start_watch();
      co_return BodyPiece{BodyPiece::Kind::End, {}};
    }
    if (buffer_.size() > 0) {
      // The piece points into the buffer; consume() keeps those bytes in place until the next
      // read, which happens only after the caller is done with the piece.
      error_code error;
      parser_->piece = {};
      buffer_.consume(parser_->feed(buffer_.data(), error));
      if (!parser_->piece.empty()) co_return BodyPiece{BodyPiece::Kind::Data, parser_->piece};
      if (!error) continue;
      if (error != http::error::need_more) co_return fail_body(error.message());
    }
    const auto read = co_await read_more();
    if (!read) {
      if (read.error() == asio::error::eof) {
        error_code error;
        parser_->put_eof(error);
        co_return fail_body(error ? error.message() : read.error().message());
      }
      co_return fail_body(read.error().message());
    }
  }
}

void Http1Connection::start_watch() {
  if (phase_ != Phase::Handling) return;  // already watching, or the client is gone
  // Pipelined bytes that fill the buffer show that the client is evidently there.
  if (buffer_.size() == buffer_.max_size()) return;
  phase_ = Phase::Watching;
  // A held check keeps no input buffer: the watch waits for readiness alone, and a read after
  // it takes a small buffer again (prepare_read).
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  socket_.async_wait(tcp::socket::wait_read,
                     [this, self = shared_from_this(), number = ++watch_number_](error_code error) {
                       if (number == watch_number_ && phase_ == Phase::Watching)
                         on_watch_ready(error);
                     });
}

// Input arrived while the handler runs: bytes of a pipelined request, the end of the client's
// stream, or a failure of the connection.
void Http1Connection::on_watch_ready(error_code error) {
  if (error == asio::error::operation_aborted) {
    phase_ = Phase::Handling;
    return;
  }
  if (!error) {
    const std::size_t count =
        socket_.read_some(prepare_read(buffer_.max_size() - buffer_.size()), error);
    if (!error) buffer_.commit(count);
    if (error == asio::error::would_block) error = {};
  }
  if (error) {
    phase_ = Phase::PeerGone;
    if (cancel_ != nullptr) cancel_->emit();
    return;
  }
  phase_ = Phase::Handling;
  start_watch();
}

// The handler is done, and the watch with it: its wait's completion, whenever it comes, finds
// the watch ended and reads nothing, so no bytes meant for the next request are taken. With the
// buffer empty the wait is left pending: the read for the next request queues behind it and
// costs neither a read that finds nothing nor a cancelled wait to run. With bytes buffered no
// read may follow soon, and the wait is cancelled so that waits do not pile up.
void Http1Connection::stop_watch() {
  if (phase_ != Phase::Watching) return;
  phase_ = Phase::Handling;
  if (buffer_.size() == 0) return;
  error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<Result<void, error_code>> Http1Connection::write_answer(const HttpAnswer& answer,
                                                                        unsigned version,
                                                                        bool keep_alive) {
  char number[24];
  answer_head_.assign(version == kHttp10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  answer_head_.append(number, std::to_chars(number, number + sizeof number, answer.status).ptr);
  answer_head_ += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
  answer_head_.append(reason.data(), reason.size());
  answer_head_ += "\r\n";
  if (answer.content_type) {
    answer_head_ += "Content-Type: ";
    answer_head_ += *answer.content_type;
    answer_head_ += "\r\n";
  }
  answer_head_ += "Content-Length: ";
  answer_head_.append(number,
                      std::to_chars(number, number + sizeof number, answer.body.size()).ptr);
  answer_head_ += "\r\nDate: ";
  answer_head_ += http_date_now();
  answer_head_ += "\r\n";
  if (version == kHttp10 && keep_alive) answer_head_ += "Connection: keep-alive\r\n";
  if (version != kHttp10 && !keep_alive) answer_head_ += "Connection: close\r\n";
  answer_head_ += "\r\n";

  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_head_),
                                                  asio::buffer(answer.body)};
  // An answer usually fits the socket's send buffer: written at once, it costs no trip through
  // the event loop. Whatever is left goes out asynchronously.
  error_code error;
  const std::size_t written = socket_.write_some(buffers, error);
  if (error && error != asio::error::would_block) co_return error;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(error ? 0 : written);
  error = {};
  if (beast::buffer_bytes(rest) == 0) co_return Result<void, error_code>();
  co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return error;
  co_return Result<void, error_code>();
}

asio::awaitable<void> Http1Connection::close_lingering() {
  if (phase_ == Phase::PeerGone) {
    watchdog_.stop();
    error_code ignored;
    socket_.close(ignored);
    co_return;
  }
  phase_ = Phase::Closing;
  co_await server::close_lingering(socket_, watchdog_, shared_from_this());
}

}  // namespace

// A coroutine, so that the connection is made when it starts on its worker's thread: it
// registers itself with the worker, whose list only that thread may touch.
asio::awaitable<void> serve_connection(tcp::socket socket, Worker& worker) {
  auto connection = std::make_shared<Http1Connection>(std::move(socket), worker);
  co_await connection->run();
}

}  // namespace sentrel::server
