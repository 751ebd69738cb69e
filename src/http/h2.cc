// HTTP/2 connections on nghttp2. The callbacks are static functions that forward
// to the session object given as user data. One coroutine reads and feeds
// nghttp2, one writes what nghttp2 wants sent; both run on the connection's strand.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/text.h"
#include "http/conn.h"
#include "http/internal.h"

namespace tindrel::http {

namespace {

// Request bodies are buffered whole before their handler runs. Beyond kBodyBudget
// buffered on one connection, only the oldest incomplete stream gets its window
// back; the others stall once their windows are used. Memory per connection so
// stays below the budget, one body limit and the streams' windows (32 MiB).
// Request heads held by one connection are limited to kHeadBudget times the
// head limit: HPACK lets a few bytes on the wire stand for a whole head, and
// every open stream keeps its own.
// Blocking handlers under way on one connection, those of streams the client
// has reset included, are at most kMaxConcurrentStreams; later requests wait
// for a slot, and drop out if their stream is reset first.
constexpr uint32_t kMaxConcurrentStreams = 128;
constexpr size_t kHeadBudget = 4;
// Frames nghttp2 may hold for sending (replies' heads, resets, acknowledgements)
// before the reader stops reading: a client that does not read what it asked for
// cannot make the queue grow further.
constexpr size_t kMaxQueuedFrames = 1024;
constexpr int32_t kStreamWindow = 256 << 10;
constexpr int32_t kConnectionWindow = 1 << 20;
constexpr size_t kBodyBudget = 4 << 20;
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;

struct H2Stream {
  int32_t id = 0;
  Request req;
  Endpoint ep;
  std::string cookies;
  size_t headerBytes = 0;
  size_t held = 0;  // body bytes counted against the connection's budget
  size_t owed = 0;  // stream window not yet given back
  bool headDone = false;
  bool bodyDone = false;
  bool answered = false;
  bool waiting = false;    // for a blocking-handler slot
  bool inHandler = false;  // a pool thread is reading req
  bool closed = false;
  Response resp;
  size_t sent = 0;
};

bool connectionSpecific(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
         EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade") || EqualFold(name, "Content-Length");
}

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Conn> c)
      : conn_(std::move(c)), wake_(conn_->executor()), drained_(conn_->executor()) {}
  ~H2Session() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  bool Init();
  // Holds the session through its own reference, taken before the first suspension.
  net::Awaitable<void> Read();
  static net::Awaitable<void> Write(std::shared_ptr<H2Session> self);
  void Shutdown();

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);
  static net::Awaitable<void> answerBlocking(std::shared_ptr<H2Session> self,
                                            std::shared_ptr<H2Stream> st);
  void startBlocking(std::shared_ptr<H2Stream> st);

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void headComplete(H2Stream& st, bool endStream);
  bool oldestIncomplete(int32_t id) const;
  void release(H2Stream& st);
  void giveBackWindows();
  void answerReady();
  void submit(H2Stream& st);
  void signal() {
    if (writerWaiting_) {
      wake_.cancel();
    }
  }

  std::shared_ptr<Conn> conn_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;
  size_t buffered_ = 0;  // body bytes held by open streams
  size_t headHeld_ = 0;  // head bytes held by open streams, as onHeader counts them
  size_t running_ = 0;   // blocking handlers under way
  std::deque<std::shared_ptr<H2Stream>> waiting_;  // ready, for a blocking-handler slot
  bool sawRequest_ = false;
  bool dead_ = false;
  net::Timer wake_;
  bool writerWaiting_ = false;
  net::Timer drained_;  // the reader waits on it while the send queue is full
  bool readerWaiting_ = false;
  std::string out_;
};

bool H2Session::Init() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(conn_->opts().MaxHeaderBytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    return false;
  }
  wake_.expires_at(std::chrono::steady_clock::time_point::max());
  drained_.expires_at(std::chrono::steady_clock::time_point::max());
  conn_->onShutdown = [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->Shutdown();
    }
  };
  return true;
}

void H2Session::Shutdown() {
  if (dead_) {
    return;
  }
  // Streams already begun finish; nghttp2 refuses later ones and stops wanting
  // to read once the last one has closed.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  signal();
}

net::Awaitable<void> H2Session::Read() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(kReadChunk);
  while (!dead_) {
    auto [ec, n] = co_await conn_->ReadSome(asio::buffer(buf));
    if (ec || dead_) {
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (rv < 0) {
      // nghttp2 may have queued a GOAWAY; the writer sends it and closes.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      signal();
      co_return;
    }
    answerReady();
    signal();
    while (!dead_ && nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames) {
      readerWaiting_ = true;
      co_await drained_.async_wait();
      readerWaiting_ = false;
    }
  }
  dead_ = true;
  conn_->Close();
  signal();
}

net::Awaitable<void> H2Session::Write(std::shared_ptr<H2Session> self) {
  Conn& c = *self->conn_;
  while (!self->dead_) {
    self->out_.clear();
    bool failed = false;
    while (self->out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) {
        break;
      }
      self->out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!self->out_.empty()) {
      if (co_await c.Write(asio::buffer(self->out_))) {
        break;
      }
      if (self->readerWaiting_) {
        self->drained_.cancel();
      }
      continue;
    }
    if (failed || (nghttp2_session_want_read(self->session_) == 0 &&
                   nghttp2_session_want_write(self->session_) == 0)) {
      break;
    }
    self->writerWaiting_ = true;
    co_await self->wake_.async_wait();
    self->writerWaiting_ = false;
  }
  self->dead_ = true;
  c.Close();
  self->drained_.cancel();
}

int H2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  s->conn_->FillConnFields(st->req);
  st->req.Proto = "HTTP/2.0";
  st->req.ProtoMajor = 2;
  st->req.ProtoMinor = 0;
  s->streams_[st->id] = std::move(st);
  return 0;
}

int H2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers are read past
  }
  H2Stream* st = s->find(frame->hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  size_t cost = namelen + valuelen + 32;
  st->headerBytes += cost;
  s->headHeld_ += cost;
  size_t limit = s->conn_->opts().MaxHeaderBytes;
  if (st->headerBytes > limit || s->headHeld_ > kHeadBudget * limit) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  Request& req = st->req;
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") {
      req.Method.assign(v);
    } else if (n == ":path") {
      req.Target.assign(v);
    } else if (n == ":authority") {
      req.Host.assign(v);
    }
    return 0;
  }
  if (n == "cookie") {
    // Cookie crumbs come as separate fields; the request sees one header.
    if (!st->cookies.empty()) {
      st->cookies += "; ";
    }
    st->cookies.append(v);
  } else if (n == "host") {
    if (req.Host.empty()) {
      req.Host.assign(v);
    }
  } else {
    req.Header.Add(CanonicalHeaderKey(n), std::string(v));
  }
  return 0;
}

void H2Session::headComplete(H2Stream& st, bool endStream) {
  if (!sawRequest_) {
    sawRequest_ = true;
    conn_->DisarmDeadline();
  }
  Request& req = st.req;
  if (!st.cookies.empty()) {
    req.Header.Add("Cookie", std::move(st.cookies));
  }
  auto target = ParseTarget(req.Target);
  if (!target) {
    st.ep = Endpoint{[](Request&) { return Response::Text(400, "400 Bad Request"); }, 0, false};
  } else {
    req.Path = std::move(target->Path);
    req.RawQuery.assign(target->RawQuery);
    req.ContentLength = endStream ? 0 : -1;
    if (std::string cl = req.Header.Get("Content-Length"); !cl.empty()) {
      if (auto n = ParseInt(cl); n && *n >= 0) {
        req.ContentLength = *n;
      }
    }
    st.ep = Dispatch(conn_->opts(), req);
  }
  st.headDone = true;
}

int H2Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  auto it = s->streams_.find(frame->hd.stream_id);
  if (it == s->streams_.end()) {
    return 0;
  }
  H2Stream& st = *it->second;
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->headComplete(st, endStream);
  }
  if (endStream && st.headDone && !st.bodyDone) {
    st.bodyDone = true;
    s->ready_.push_back(it->second);
    s->giveBackWindows();  // another stream may now be the oldest
  }
  return 0;
}

bool H2Session::oldestIncomplete(int32_t id) const {
  int32_t oldest = id;
  for (const auto& [sid, st] : streams_) {
    if (!st->bodyDone && sid < oldest) {
      oldest = sid;
    }
  }
  return oldest == id;
}

int H2Session::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                           size_t len, void* user) {
  auto* s = static_cast<H2Session*>(user);
  nghttp2_session_consume_connection(session, len);
  H2Stream* st = s->find(id);
  size_t take = 0;
  if (st != nullptr && st->headDone && !st->bodyDone) {
    std::string& body = st->req.Body;
    size_t room = st->ep.BodyLimit - std::min(st->ep.BodyLimit, body.size());
    take = std::min(room, len);
    body.append(reinterpret_cast<const char*>(data), take);
    if (take < len) {
      st->req.BodyTruncated = true;
    }
  }
  size_t consumeNow = len - take;  // what was dropped costs no memory
  if (take > 0) {
    st->held += take;
    s->buffered_ += take;
    if (s->buffered_ <= kBodyBudget || s->oldestIncomplete(id)) {
      consumeNow += take;
    } else {
      st->owed += take;
    }
  }
  if (consumeNow > 0) {
    nghttp2_session_consume_stream(session, id, consumeNow);
  }
  return 0;
}

// Gives stalled streams their windows back once the budget allows, or to the
// stream that has become the oldest incomplete one.
void H2Session::giveBackWindows() {
  for (auto& [id, st] : streams_) {
    if (st->owed > 0 && (buffered_ <= kBodyBudget || oldestIncomplete(id))) {
      nghttp2_session_consume_stream(session_, id, st->owed);
      st->owed = 0;
    }
  }
}

// Body and header fields are no longer needed once the handler has answered
// (the method still is, for the reply).
void H2Session::release(H2Stream& st) {
  buffered_ -= st.held;
  st.held = 0;
  st.req.Body = std::string();
  headHeld_ -= st.headerBytes;
  st.headerBytes = 0;
  st.req.Header = Headers();
  giveBackWindows();
}

int H2Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* s = static_cast<H2Session*>(user);
  auto it = s->streams_.find(id);
  if (it == s->streams_.end()) {
    return 0;
  }
  auto st = std::move(it->second);
  s->streams_.erase(it);
  st->closed = true;
  if (st->waiting) {
    std::erase(s->waiting_, st);
  }
  st->owed = 0;
  if (!st->inHandler) {
    s->release(*st);  // else once the handler is done with the request
  }
  return 0;
}

void H2Session::answerReady() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& st : ready) {
    if (st->closed || st->answered) {
      continue;
    }
    st->answered = true;
    if (st->ep.Blocking) {
      if (running_ < kMaxConcurrentStreams) {
        startBlocking(std::move(st));
      } else {
        st->waiting = true;
        waiting_.push_back(std::move(st));
      }
      continue;
    }
    st->resp = Invoke(st->ep, st->req);
    release(*st);
    submit(*st);
  }
}

void H2Session::startBlocking(std::shared_ptr<H2Stream> st) {
  ++running_;
  st->inHandler = true;
  asio::co_spawn(conn_->executor(), answerBlocking(shared_from_this(), std::move(st)),
                 asio::detached);
}

net::Awaitable<void> H2Session::answerBlocking(std::shared_ptr<H2Session> self,
                                               std::shared_ptr<H2Stream> st) {
  auto call = [st] { return Invoke(st->ep, st->req); };
  Response resp = co_await RunBlocking(self->conn_->core().pool, std::move(call));
  --self->running_;
  st->inHandler = false;
  if (self->dead_) {
    co_return;
  }
  self->release(*st);
  if (!self->waiting_.empty()) {
    auto next = std::move(self->waiting_.front());
    self->waiting_.pop_front();
    next->waiting = false;
    self->startBlocking(std::move(next));
  }
  if (st->closed) {
    co_return;
  }
  st->resp = std::move(resp);
  self->submit(*st);
  self->signal();
}

ssize_t H2Session::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  size_t n = std::min(length, st->resp.Body.size() - st->sent);
  std::memcpy(buf, st->resp.Body.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->resp.Body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

void H2Session::submit(H2Stream& st) {
  Response& resp = st.resp;
  if (resp.Status < 200 || resp.Status > 999) {
    resp.Status = 500;
  }
  bool head = st.req.Method == "HEAD";
  bool bodyAllowed = BodyAllowed(resp.Status);
  // Names and values live here until nghttp2 has copied them.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(resp.Header.All().size() + 4);
  fields.emplace_back(":status", std::to_string(resp.Status));
  bool hasDate = false, hasType = false;
  std::string handlerLength;
  for (const auto& [name, value] : resp.Header.All()) {
    if (EqualFold(name, "Content-Length")) {
      handlerLength = value;
    }
    if (!IsToken(name) || connectionSpecific(name)) {
      continue;
    }
    hasDate = hasDate || EqualFold(name, "Date");
    hasType = hasType || EqualFold(name, "Content-Type");
    fields.emplace_back(ToLower(name), value);
    SanitizeValue(fields.back().second);
  }
  if (!hasDate) {
    fields.emplace_back("date", std::string(HTTPDate()));
  }
  if (bodyAllowed && !resp.Body.empty() && !hasType) {
    fields.emplace_back("content-type", "text/plain; charset=utf-8");
  }
  if (bodyAllowed) {
    if (head && resp.Body.empty() && !handlerLength.empty() && ParseInt(handlerLength)) {
      fields.emplace_back("content-length", handlerLength);
    } else if (!head || !resp.Body.empty()) {
      fields.emplace_back("content-length", std::to_string(resp.Body.size()));
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                             reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  bool withBody = bodyAllowed && !head && !resp.Body.empty();
  if (withBody) {
    prd.source.ptr = &st;
    prd.read_callback = &H2Session::readBody;
  }
  nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), withBody ? &prd : nullptr);
}

}  // namespace

net::Awaitable<void> ServeH2(std::shared_ptr<Conn> c) {
  auto s = std::make_shared<H2Session>(c);
  if (!s->Init()) {
    co_return;
  }
  c->ArmDeadline(c->opts().ReadHeaderTimeout);
  // The writer ends last: it flushes a final GOAWAY before the socket closes.
  asio::co_spawn(c->executor(), s->Read(), asio::detached);
  co_await H2Session::Write(s);
}

}  // namespace tindrel::http
