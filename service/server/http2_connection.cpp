#include "server/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/beast.hpp"
#include "common/cancel_signal.hpp"
#include "common/header_rules.hpp"
#include "common/http_answer.hpp"
#include "common/result.hpp"
#include "server/handlers.hpp"
#include "server/http_date.hpp"
#include "server/lingering_close.hpp"
#include "server/refusals.hpp"
#include "server/request.hpp"
#include "server/settings.hpp"
#include "server/wake_event.hpp"
#include "server/watchdog.hpp"

namespace sentrel::server {
namespace {

using asio::ip::tcp;
using boost::system::error_code;

class Http2Connection;

// One request stream. Its body arrives as DATA pieces that the session parks (pausing the
// connection's input) until the handler takes them, so each piece is read in place from the
// connection's input buffer and the peer's flow-control window is opened only as the handler
// consumes the body.
//
// The body must end within the client request timeout after the head. When it does not, a
// handler still waiting for it is answered 408 instead of its own answer, and a stream whose
// answer went out before is reset with NO_ERROR once that answer is complete, which tells the
// client to stop sending.
struct Stream final : BodySource {
  Stream(Http2Connection& connection, std::int32_t id, const asio::any_io_executor& executor)
      : connection(connection), id(id), body_changed(executor), body_deadline(executor) {}

  asio::awaitable<BodyPiece> next_piece() override;

  Http2Connection& connection;
  const std::int32_t id;
  RequestHead head;
  std::optional<std::string> authority;  // the :authority pseudo-header field

  std::string_view parked;        // a DATA piece waiting for, or handed to, the handler
  bool piece_handed_out = false;  // the handler holds `parked`; the next call releases it
  bool body_ended = false;        // END_STREAM received
  bool body_abandoned = false;    // the handler finished without reading the body to its end
  std::string body_failure;       // set when the stream closed before its body ended
  WakeEvent body_changed;
  asio::steady_timer body_deadline;
  bool body_expired = false;      // the body did not end in time
  bool continue_pending = false;  // the request asked for "100 Continue" and its body is unread

  CancelSignal cancel;
  bool handler_running = false;
  bool closed = false;  // nghttp2 closed the stream (answered, reset, or connection ended)

  HttpAnswer answer;
  std::size_t answer_sent = 0;
  bool answered = false;  // the answer's last frame has been sent
};

class Http2Connection final : public Connection,
                              public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, beast::flat_buffer received, Worker& worker)
      : Connection(worker, metrics::Protocol::Http2),
        socket_(std::move(socket)),
        input_(std::move(received)),
        watchdog_(socket_.get_executor(), [this] { on_idle(); }),
        input_resumed_(socket_.get_executor()),
        quiet_(socket_.get_executor()) {}

  ~Http2Connection() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();
  void drain() override;

  // Called by a stream when its handler is done with the piece it was handed.
  void release_piece(Stream& stream);
  // Called by a stream when its handler first asks for a body that has not ended.
  void send_continue(Stream& stream);

 private:
  // Fails with nghttp2's error code.
  Result<void, int> open_session();
  void start_handler(const std::shared_ptr<Stream>& stream);
  void start_body_deadline(const std::shared_ptr<Stream>& stream);
  void on_body_expired(Stream& stream);
  void reset_answered_stream(Stream& stream);
  void finish_handler(Stream& stream, HttpAnswer answer);
  void submit_answer(Stream& stream);
  void flush();
  asio::awaitable<void> write_pending(std::shared_ptr<Http2Connection> self);
  asio::awaitable<void> finish();
  void arm_idle_when_quiet();
  void on_idle();
  void wake_reader();
  static Stream* stream_of(nghttp2_session* session, std::int32_t id);

  // nghttp2 callbacks; user_data is the connection.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd*, void*);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                                std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_answer_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                                  std::uint32_t*, nghttp2_data_source*, void*);

  tcp::socket socket_;
  beast::flat_buffer input_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::int32_t last_request_stream_ = 0;  // the highest stream id a HEADERS frame has used
  Watchdog watchdog_;
  bool paused_ = false;  // a DATA piece is parked; input stays untouched until it is released
  WakeEvent input_resumed_;
  std::size_t running_handlers_ = 0;
  bool writing_ = false;
  WakeEvent quiet_;  // a handler or the writer finished
  std::string output_;
  bool idle_ = false;
  bool draining_ = false;
  bool closing_ = false;  // the connection is going away; answers are no longer sent
};

// RFC 9113 §8.3.1: a request whose Host names another authority than its :authority is
// malformed. Host names compare without regard to case (RFC 3986 §3.2.2).
bool authorities_agree(const Stream& stream) {
  return !stream.authority || !stream.head.host ||
         equals_ignoring_case(*stream.authority, *stream.head.host);
}

Stream* Http2Connection::stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

asio::awaitable<BodyPiece> Stream::next_piece() {
  if (piece_handed_out) connection.release_piece(*this);
  // The handler asks for the body, so the service will read it: the client may send it now.
  if (std::exchange(continue_pending, false)) connection.send_continue(*this);
  for (;;) {
    if (!parked.empty()) {
      piece_handed_out = true;
      co_return BodyPiece{BodyPiece::Kind::Data, parked};
    }
    if (!body_failure.empty()) co_return BodyPiece{BodyPiece::Kind::Failed, body_failure};
    if (body_ended) co_return BodyPiece{BodyPiece::Kind::End, {}};
    co_await body_changed.wait();
  }
}

void Http2Connection::release_piece(Stream& stream) {
  if (stream.parked.empty()) return;
  nghttp2_session_consume(session_, stream.id, stream.parked.size());
  stream.parked = {};
  stream.piece_handed_out = false;
  paused_ = false;
  input_resumed_.wake();
  flush();  // the window update
}

void Http2Connection::send_continue(Stream& stream) {
  if (stream.closed || closing_ || stream.body_ended) return;
  static constexpr std::string_view kStatus = ":status";
  static constexpr std::string_view kContinue = "100";
  nghttp2_nv field{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(kContinue.data())),
                   kStatus.size(), kContinue.size(), NGHTTP2_NV_FLAG_NONE};
  // Without END_STREAM this is an interim head; the final answer follows as usual.
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &field, 1, nullptr);
  flush();
}

Result<void, int> Http2Connection::open_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (const int made = nghttp2_session_callbacks_new(&callbacks); made != 0) return made;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (const int made = nghttp2_option_new(&option); made != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return made;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return created;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams}};
  const int submitted =
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (submitted != 0) return submitted;
  return {};
}

asio::awaitable<void> Http2Connection::run() {
  if (!open_session()) co_return;
  flush();
  // After a pause the session finishes the paused frame (e.g. its END_STREAM) only when it is
  // fed again, even with no new bytes.
  bool resumed = false;
  for (;;) {
    if (input_.size() == 0 && !resumed) {
      arm_idle_when_quiet();
      error_code error;
      const std::size_t count = co_await socket_.async_read_some(
          input_.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        // Closed by the peer, or woken by the idle timeout or a graceful stop: say goodbye
        // where the peer may still listen.
        if (idle_ || draining_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        break;
      }
      input_.commit(count);
    }
    // A parked piece points into input_, which therefore keeps its bytes until the piece is
    // released (consume() moves no memory; only the next read reuses it).
    const auto* data = static_cast<const std::uint8_t*>(input_.data().data());
    const ssize_t used = nghttp2_session_mem_recv(session_, data, input_.size());
    if (used < 0) break;
    input_.consume(static_cast<std::size_t>(used));
    flush();
    resumed = paused_;
    while (paused_ && !closing_) co_await input_resumed_.wait();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  co_await finish();
}

// Ends the connection: sends what is queued, tells the handlers still running that nobody
// waits for their answers, waits for them, then closes.
asio::awaitable<void> Http2Connection::finish() {
  flush();
  while (writing_) co_await quiet_.wait();
  closing_ = true;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->body_deadline.cancel();
    if (!stream->body_ended && stream->body_failure.empty()) {
      stream->body_failure = "connection closed";
      stream->body_changed.wake();
    }
    if (stream->handler_running) stream->cancel.emit();
  }
  paused_ = false;
  while (running_handlers_ > 0) co_await quiet_.wait();
  streams_.clear();

  idle_ = false;
  co_await close_lingering(socket_, watchdog_, shared_from_this());
}

void Http2Connection::drain() {
  draining_ = true;
  if (session_ == nullptr) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  flush();
  if (streams_.empty()) wake_reader();
}

void Http2Connection::arm_idle_when_quiet() {
  if (streams_.empty() && running_handlers_ == 0) {
    watchdog_.arm(kKeepAlive, shared_from_this());
  } else {
    watchdog_.disarm();
  }
}

void Http2Connection::on_idle() {
  idle_ = true;
  wake_reader();
}

void Http2Connection::wake_reader() {
  error_code ignored;
  socket_.cancel(ignored);
}

void Http2Connection::start_handler(const std::shared_ptr<Stream>& stream) {
  stream->handler_running = true;
  ++running_handlers_;
  watchdog_.disarm();
  handle_request(socket_.get_executor(), stream->head, *stream, stream->cancel,
                 [self = shared_from_this(), stream](HttpAnswer answer) {
                   self->finish_handler(*stream, std::move(answer));
                 });
}

void Http2Connection::start_body_deadline(const std::shared_ptr<Stream>& stream) {
  stream->body_deadline.expires_after(kClientRequestTimeout);
  stream->body_deadline.async_wait([self = shared_from_this(), stream](error_code error) {
    if (!error) self->on_body_expired(*stream);
  });
}

void Http2Connection::on_body_expired(Stream& stream) {
  // A wait that had completed when the timer was cancelled still arrives here.
  if (stream.body_ended || stream.closed || closing_) return;
  stream.body_expired = true;
  if (stream.handler_running) {
    // The handler waits for the body; it fails, and finish_handler answers 408.
    stream.body_failure = "the request body did not arrive in time";
    stream.body_changed.wake();
  } else if (stream.answered) {
    reset_answered_stream(stream);
  }
  // Otherwise the answer is still going out; on_frame_send resets the stream after it.
}

// The stream's answer is complete but its body never ended: NO_ERROR tells the client that the
// answer stands and the rest of the body is not wanted.
void Http2Connection::reset_answered_stream(Stream& stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
  flush();
}

void Http2Connection::finish_handler(Stream& stream, HttpAnswer answer) {
  stream.handler_running = false;
  if (!stream.body_ended) {
    // The rest of the body is dropped as it arrives. The stream is not reset: clients may
    // take a reset during their upload for a failure and lose the answer.
    stream.body_abandoned = true;
    release_piece(stream);
  }
  if (!stream.closed && !closing_) {
    // An answer made from a body that did not arrive in time is not sent.
    stream.answer = stream.body_expired ? refuse_request(stream.head, empty_answer(408))
                                        : std::move(answer);
    submit_answer(stream);
    flush();
  }
  --running_handlers_;
  quiet_.wake();
  if (!closing_) arm_idle_when_quiet();
}

void Http2Connection::submit_answer(Stream& stream) {
  char status[8];
  const auto status_end = std::to_chars(status, status + sizeof status, stream.answer.status).ptr;
  const std::string length = std::to_string(stream.answer.body.size());
  const std::string_view date = http_date_now();
  auto field = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv fields[4];
  std::size_t count = 0;
  fields[count++] = field(":status", std::string_view(status, status_end - status));
  if (stream.answer.content_type)
    fields[count++] = field("content-type", *stream.answer.content_type);
  fields[count++] = field("content-length", length);
  fields[count++] = field("date", date);

  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = read_answer_body;
  nghttp2_submit_response(session_, stream.id, fields, count,
                          stream.answer.body.empty() ? nullptr : &body);
}

void Http2Connection::flush() {
  if (writing_ || closing_ || session_ == nullptr) return;
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), write_pending(shared_from_this()), asio::detached);
}

// `self` keeps the connection alive while the write is in progress.
asio::awaitable<void> Http2Connection::write_pending(std::shared_ptr<Http2Connection> self) {
  (void)self;
  for (;;) {
    output_.clear();
    while (output_.size() < kHttp2WriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t count = nghttp2_session_mem_send(session_, &data);
      if (count <= 0) break;
      output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
    }
    if (output_.empty()) break;
    error_code error;
    co_await asio::async_write(socket_, asio::buffer(output_),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      wake_reader();
      break;
    }
  }
  writing_ = false;
  quiet_.wake();
  // The session may have nothing left to do (a graceful stop after the last answer).
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) wake_reader();
}

// A new stream's id must be greater than that of every stream the client has opened (RFC 9113
// §5.1.1); nghttp2 drops a HEADERS frame that opens one below them without a word, so it is
// caught here as the connection error it is. A HEADERS frame on a stream nghttp2 still knows,
// open or lately closed, is left to nghttp2: trailers, or frames the client sent before it
// learnt that the stream was reset.
int Http2Connection::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* header,
                                    void* user_data) {
  if (header->type != NGHTTP2_HEADERS) return 0;
  auto& self = *static_cast<Http2Connection*>(user_data);
  if (header->stream_id > self.last_request_stream_) {
    self.last_request_stream_ = header->stream_id;
    return 0;
  }
  nghttp2_stream* known = nghttp2_session_find_stream(session, header->stream_id);
  if (known == nullptr || nghttp2_stream_get_state(known) == NGHTTP2_STREAM_STATE_IDLE) {
    nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
  }
  return 0;
}

int Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                      void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& self = *static_cast<Http2Connection*>(user_data);
  auto stream = std::make_shared<Stream>(self, frame->hd.stream_id, self.socket_.get_executor());
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self.streams_.emplace(frame->hd.stream_id, std::move(stream));
  self.watchdog_.disarm();
  return 0;
}

int Http2Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t name_length,
                               const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                               void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const std::string_view field(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (field == ":method") {
    stream->head.method = text;
  } else if (field == ":authority") {
    stream->authority.emplace(text);
  } else if (field == ":path") {
    stream->head.target = text;
  } else {
    stream->head.add_field(field, text);
  }
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto& self = *static_cast<Http2Connection*>(user_data);
  const auto found = self.streams_.find(frame->hd.stream_id);
  if (found == self.streams_.end()) return 0;
  const std::shared_ptr<Stream>& stream = found->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->body_ended = true;
    stream->body_deadline.cancel();
    stream->body_changed.wake();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (!authorities_agree(*stream)) {
      // A malformed request is a stream error (RFC 9113 §8.1.1).
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    if (!stream->body_ended) {
      stream->continue_pending = stream->head.expects_continue;
      self.start_body_deadline(stream);
    }
    self.start_handler(stream);
  }
  return 0;
}

int Http2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t,
                                        std::int32_t stream_id, const std::uint8_t* data,
                                        std::size_t length, void* user_data) {
  Stream* stream = stream_of(session, stream_id);
  if (stream == nullptr || stream->body_abandoned || stream->closed || length == 0) {
    nghttp2_session_consume(session, stream_id, length);
    return 0;
  }
  stream->parked = std::string_view(reinterpret_cast<const char*>(data), length);
  stream->body_changed.wake();
  static_cast<Http2Connection*>(user_data)->paused_ = true;
  return NGHTTP2_ERR_PAUSE;
}

int Http2Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                                     std::uint32_t error_code, void* user_data) {
  auto& self = *static_cast<Http2Connection*>(user_data);
  const auto found = self.streams_.find(stream_id);
  if (found == self.streams_.end()) return 0;
  std::shared_ptr<Stream> stream = std::move(found->second);
  self.streams_.erase(found);
  nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
  stream->closed = true;
  stream->body_deadline.cancel();
  if (!stream->body_ended) {
    stream->body_failure =
        std::string("stream closed by the client: ") + nghttp2_http2_strerror(error_code);
    stream->body_changed.wake();
  }
  if (stream->handler_running) stream->cancel.emit();
  self.release_piece(*stream);
  self.arm_idle_when_quiet();
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user_data) {
  const bool answer_ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (!answer_ends) return 0;
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->answered = true;
  if (stream->body_expired && !stream->body_ended) {
    static_cast<Http2Connection*>(user_data)->reset_answered_stream(*stream);
  }
  return 0;
}

ssize_t Http2Connection::read_answer_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                          std::size_t length, std::uint32_t* flags,
                                          nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::string& body = stream.answer.body;
  const std::size_t count = std::min(length, body.size() - stream.answer_sent);
  std::memcpy(buffer, body.data() + stream.answer_sent, count);
  stream.answer_sent += count;
  if (stream.answer_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, beast::flat_buffer received, Worker& worker) {
  auto connection =
      std::make_shared<Http2Connection>(std::move(socket), std::move(received), worker);
  co_await connection->run();
}

}  // namespace sentrel::server
