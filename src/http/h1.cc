// HTTP/1.1 connections: Beast's parser fills the Request directly, responses are
// written by hand from one reused buffer. The only translation unit with Beast.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cstring>

#include "base/text.h"
#include "http/conn.h"
#include "http/internal.h"

namespace tindrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Body bytes past the endpoint's limit that are read and dropped so that the
// connection can serve another request; a longer remainder closes it instead.
constexpr size_t kDiscardMax = 256 * 1024;
// A body past this size is written on its own instead of being copied behind the head.
constexpr size_t kCopyBodyMax = 64 * 1024;

// Bytes read from the connection and not yet parsed.
class ReadBuffer {
 public:
  asio::const_buffer data() const { return {buf_.data() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    }
  }
  asio::mutable_buffer prepare(size_t n) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() < end_ + n) {
      buf_.resize(end_ + n);
    }
    return {buf_.data() + end_, n};
  }
  void commit(size_t n) { end_ += n; }
  // An empty buffer that grew for a large head gives the memory back.
  void shrink() {
    if (begin_ == end_ && buf_.size() > 4 * kReadChunk) {
      buf_ = std::vector<char>();
      begin_ = end_ = 0;
    }
  }
  void append(std::string_view s) {
    if (s.empty()) {
      return;
    }
    auto b = prepare(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    commit(s.size());
  }

 private:
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

// Parses one request straight into a Request; the body is kept up to the
// endpoint's limit, the rest dropped, and past kDiscardMax more the parse stops
// (body_limit).
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, size_t headerLimit) : headerLimit_(headerLimit), req_(req) {}
  size_t limit = 0;
  int hosts = 0;
  // The parse stopped inside the body: the connection cannot be reused.
  bool stopped() const { return discarded_ > kDiscardMax; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    req_.ProtoMajor = version / 10;
    req_.ProtoMinor = version % 10;
    req_.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) {
      return;  // a trailer: the handler was chosen by the head, which stays as it was
    }
    // Each field costs a record beside its text: a head of many tiny fields
    // counts for what it takes to hold, as over HTTP/2.
    fieldBytes_ += name.size() + value.size() + 32;
    if (fieldBytes_ > headerLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::host) {
      ++hosts;
      req_.Host.assign(value.data(), value.size());
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      return;  // framing, which the parser has dealt with
    }
    req_.Header.Add(CanonicalHeaderKey(std::string_view(name.data(), name.size())),
                    std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t take(beast::string_view body, beast::error_code& ec) {
    size_t room = limit - std::min(limit, req_.Body.size());
    if (body.size() <= room) {
      req_.Body.append(body.data(), body.size());
      return body.size();
    }
    req_.Body.append(body.data(), room);
    req_.BodyTruncated = true;
    discarded_ += body.size() - room;
    if (discarded_ > kDiscardMax) {
      ec = bhttp::error::body_limit;
    }
    return body.size();
  }
  size_t discarded_ = 0;
  size_t fieldBytes_ = 0;
  const size_t headerLimit_;

  Request& req_;
};

// Reads more of the connection into the buffer; false when the read failed.
net::Awaitable<bool> fill(Conn& c, ReadBuffer& buf) {
  auto [ec, n] = co_await c.ReadSome(buf.prepare(kReadChunk));
  if (ec) {
    co_return false;
  }
  buf.commit(n);
  co_return true;
}

// The bare reply to a request that cannot be parsed; the connection closes after it.
std::string plainError(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

bool validHeaderName(std::string_view name) {
  if (!IsToken(name)) {
    return false;
  }
  return !EqualFold(name, "Content-Length") && !EqualFold(name, "Transfer-Encoding") &&
         !EqualFold(name, "Connection");
}

// The status line and header block of a reply; returns whether the body is sent.
bool writeHead(std::string& out, Response& resp, const Request& req, bool keepAlive) {
  int status = resp.Status;
  if (status < 200 || status > 999) {
    status = resp.Status = 500;
  }
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view reason = StatusText(status);
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  bool hasDate = false, hasType = false;
  std::string handlerLength;
  for (auto& [name, value] : resp.Header.All()) {
    if (EqualFold(name, "Content-Length")) {
      handlerLength = value;
      continue;
    }
    if (!validHeaderName(name)) {
      continue;
    }
    hasDate = hasDate || EqualFold(name, "Date");
    hasType = hasType || EqualFold(name, "Content-Type");
    out += name;
    out += ": ";
    size_t at = out.size();
    out += value;
    for (size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') {
        out[i] = ' ';
      }
    }
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += HTTPDate();
    out += "\r\n";
  }
  bool bodyAllowed = BodyAllowed(status);
  if (bodyAllowed && !resp.Body.empty() && !hasType) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (bodyAllowed) {
    bool head = req.Method == "HEAD";
    // A HEAD reply without a body keeps the length the handler announced.
    if (head && resp.Body.empty() && !handlerLength.empty() && ParseInt(handlerLength)) {
      out += "Content-Length: " + handlerLength + "\r\n";
    } else if (!head || !resp.Body.empty()) {
      out += "Content-Length: ";
      out += std::to_string(resp.Body.size());
      out += "\r\n";
    }
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (req.ProtoMinor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return bodyAllowed && req.Method != "HEAD";
}

// After a reply to a request whose body was cut, the client may still be sending:
// stop writing and drain for a moment so the close does not reset the reply away.
net::Awaitable<void> lingerClose(std::shared_ptr<Conn> c) {
  net::ErrorCode ec;
  c->socket().shutdown(asio::socket_base::shutdown_send, ec);
  c->ArmDeadline(std::chrono::milliseconds(500));
  std::vector<char> sink(kReadChunk);
  size_t drained = 0;
  while (!c->closed() && drained < (4u << 20)) {
    auto [rec, n] = co_await c->ReadSome(asio::buffer(sink));
    if (rec) {
      break;
    }
    drained += n;
  }
  c->Close();
}

}  // namespace

net::Awaitable<void> ServeH1(std::shared_ptr<Conn> c, std::string alreadyRead) {
  const ServerOptions& opts = c->opts();
  ReadBuffer buf;
  buf.append(alreadyRead);
  std::string out;
  bool first = true;
  bool linger = false;

  for (;;) {
    if (buf.size() == 0) {
      buf.shrink();
      if (!first) {
        // Between requests the connection waits without a deadline, as an idle
        // keep-alive connection; shutdown closes it from here.
        c->idle = true;
        if (c->closing) {
          break;
        }
      }
      if (!co_await fill(*c, buf)) {
        break;
      }
    }
    c->idle = false;
    c->ArmDeadline(opts.ReadHeaderTimeout);
    first = false;

    Request req;
    c->FillConnFields(req);
    RequestParser parser(req, opts.MaxHeaderBytes);
    parser.header_limit(static_cast<std::uint32_t>(opts.MaxHeaderBytes));
    parser.body_limit(boost::none);
    parser.eager(false);

    // The head.
    int failStatus = 0;
    bool gone = false;
    while (!parser.is_header_done()) {
      beast::error_code perr;
      size_t used = parser.put(buf.data(), perr);
      buf.consume(used);
      if (parser.is_header_done()) {
        break;
      }
      if (perr && perr != bhttp::error::need_more) {
        failStatus = perr == bhttp::error::header_limit ? 431 : 400;
        break;
      }
      if (buf.size() > opts.MaxHeaderBytes) {
        failStatus = 431;
        break;
      }
      if (!co_await fill(*c, buf)) {
        gone = true;
        break;
      }
    }
    c->DisarmDeadline();
    if (gone || c->closed()) {
      break;
    }
    std::optional<Target> target;
    if (failStatus == 0) {
      target = ParseTarget(req.Target);
      // HTTP/1.1 requires exactly one Host.
      if (!target || parser.hosts > 1 || (req.ProtoMinor == 1 && parser.hosts == 0)) {
        failStatus = 400;
      }
    }
    if (failStatus != 0) {
      std::string reply = plainError(failStatus);
      co_await c->Write(asio::buffer(reply));
      linger = buf.size() > 0;
      break;
    }
    req.Path = std::move(target->Path);
    req.RawQuery.assign(target->RawQuery);
    if (!target->Authority.empty()) {
      req.Host.assign(target->Authority);
    }
    if (auto len = parser.content_length()) {
      req.ContentLength = static_cast<int64_t>(*len);
    } else {
      req.ContentLength = parser.chunked() ? -1 : 0;
    }

    Endpoint ep = Dispatch(opts, req);
    parser.limit = ep.BodyLimit;

    // The body.
    if (!parser.is_done()) {
      if (req.ProtoMinor == 1 && EqualFold(req.Header.Get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await c->Write(asio::buffer(kContinue))) {
          break;
        }
      }
      parser.eager(true);
      bool bad = false;
      while (!parser.is_done() && !parser.stopped()) {
        if (buf.size() > 0) {
          beast::error_code perr;
          size_t used = parser.put(buf.data(), perr);
          buf.consume(used);
          if (parser.stopped() || parser.is_done()) {
            break;
          }
          if (perr && perr != bhttp::error::need_more) {
            bad = true;
            break;
          }
          if (used > 0 && buf.size() > 0) {
            continue;
          }
        }
        // Body bytes are taken as they come; what waits here is an unfinished
        // chunk line or trailer section, held to the limit of a head.
        if (buf.size() > opts.MaxHeaderBytes) {
          bad = true;
          break;
        }
        if (!co_await fill(*c, buf)) {
          gone = true;
          break;
        }
      }
      if (gone || c->closed()) {
        break;
      }
      if (bad) {
        std::string reply = plainError(400);
        co_await c->Write(asio::buffer(reply));
        linger = true;
        break;
      }
    }

    Response resp = co_await Answer(c->core(), ep, req);
    if (c->closed()) {
      break;
    }
    bool keepAlive = parser.is_done() && parser.keep_alive() && !c->closing &&
                     !EqualFold(resp.Header.Get("Connection"), "close");
    out.clear();
    bool withBody = writeHead(out, resp, req, keepAlive);
    net::ErrorCode wec;
    if (withBody && resp.Body.size() <= kCopyBodyMax) {
      out += resp.Body;
      wec = co_await c->Write(asio::buffer(out));
    } else {
      wec = co_await c->Write(asio::buffer(out));
      if (!wec && withBody) {
        wec = co_await c->Write(asio::buffer(resp.Body));
      }
    }
    if (wec) {
      break;
    }
    if (!keepAlive) {
      linger = parser.stopped();
      break;
    }
    if (out.capacity() > 4 * kCopyBodyMax) {
      out = std::string();  // do not keep a large reply's buffer for the next one
    }
  }
  if (linger && !c->closed()) {
    co_await lingerClose(c);
  }
  c->Close();
}

}  // namespace tindrel::http
