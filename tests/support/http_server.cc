/*
 * Runs an HTTP/1.1 server on threads: one accepts connections and starts another per connection,
 * which reads request heads in a loop, logs them and hands an Exchange to the handler found for
 * the target. The handler answers through the Exchange, which writes straight to the socket and
 * tells the loop through close_ whether to go on. mu_ guards the handlers, the log, the open
 * sockets and the stop flag; it is not held while a handler runs, so a handler may call back into
 * the server. The proxy is a fallback handler that dials loopback ports.
 */
#include "tests/support/http_server.h"

#include <algorithm>
#include <cstdlib>

#include "internal/base/text.h"
#include "internal/platform/process.h"

namespace zelvar::test {
namespace {

using std::chrono::milliseconds;

// Reads one request head into `req`, keeping what follows it in `buf`.
// Gives up when `stopping` says so.
bool readRequest(TcpConn& conn, std::string& buf, ServerRequest& req,
                 const std::function<bool()>& stopping) {
  size_t end;
  // Searched before reading, since the previous read may have brought this whole head along
  // already.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Waiting in slices: not every OS lets another thread end a blocked read.
    if (!conn.readable(milliseconds(20))) {
      if (stopping()) return false;
      continue;
    }
    char chunk[4096];
    size_t n = conn.read(chunk);
    if (n == 0) return false;
    buf.append(chunk, n);
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  // The first and last space bound the target: in "GET /a HTTP/1.1" they are at 3 and 6, so the
  // target is the 2 characters from 4, "/a". A line with fewer than two spaces is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.headers.clear();
  // Without header lines the head holds no line break, and starting at its end skips the loop.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string h = head.substr(pos, next - pos);
    if (size_t colon = h.find(':'); colon != std::string::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers.push_back({h.substr(0, colon), v == std::string::npos ? "" : h.substr(v)});
    }
    pos = next + 2;
  }
  return true;
}

std::string headText(int status, std::string_view reason, const platform::HttpHeaders& headers) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const platform::HttpHeader& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

void Exchange::head(int status, std::string_view reason, const platform::HttpHeaders& headers) {
  write(headText(status, reason, headers));
}

void Exchange::respond(int status, std::string_view reason, const platform::HttpHeaders& headers,
                       std::string_view body) {
  // A copy gets the length added; a caller passing its own Content-Length would send two.
  platform::HttpHeaders all = headers;
  all.push_back({"Content-Length", std::to_string(body.size())});
  write(headText(status, reason, all) + std::string(body));
}

bool Exchange::write(std::string_view bytes) {
  if (conn_.writeAll(bytes)) return true;
  // Keeps serve() from waiting for another request on a connection that cannot be answered.
  close_ = true;
  return false;
}

bool Exchange::pause(milliseconds wait) { return server_.pause(wait); }

void Exchange::resetConnection() {
  TcpConn::resetOnClose(conn_.handle());
  close_ = true;
}

void Exchange::tunnel(TcpConn& upstream) {
  // What follows a tunnel is no longer HTTP, so serve() must not parse it.
  close_ = true;
  char chunk[16384];
  // Each side is waited for in turn, briefly: not every OS here waits on two
  // sockets at once as simply.
  auto pass = [&chunk](TcpConn& from, TcpConn& to, bool& ended) {
    if (!from.readable(milliseconds(2))) return;
    size_t n = from.read(chunk);
    ended = n == 0 || !to.writeAll({chunk, n});
  };
  // A pause of zero does not wait; it just asks whether the server is stopping.
  for (bool ended = false; !ended && server_.pause(milliseconds(0));) {
    pass(conn_, upstream, ended);
    // Skipped once the first direction ended, as this call could set `ended` back to false.
    if (!ended) pass(upstream, conn_, ended);
  }
}

HttpServer::HttpServer() {
  fallback_ = [](Exchange& ex) { ex.respond(404, "Not Found", {}, "not found\n"); };
  // Started last, so that the first connection already finds a fallback.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Done under the same lock as setting stopping_: acceptLoop() checks the flag under it before
    // adding a socket, so none can slip in after this loop.
    for (intptr_t h : open_) TcpConn::shutdown(h);
  }
  stopped_.notify_all();
  // Joined before the others because it is what adds to threads_. The lock is released by now,
  // since the threads need it to finish.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
}

void HttpServer::handle(const std::string& target, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[target] = std::move(h);
}

void HttpServer::fallback(Handler h) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(h);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<ServerRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

Handler HttpServer::find(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(target);
  // Returned as a copy, so that it can run without the lock and outlive a replacement by handle().
  return it != handlers_.end() ? it->second : fallback_;
}

bool HttpServer::pause(milliseconds wait) {
  std::unique_lock lock(mu_);
  return !stopped_.wait_for(lock, wait, [this] { return stopping_; });
}

void HttpServer::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    TcpConn conn = listener_.accept(milliseconds(20));
    if (!conn.valid()) continue;
    std::lock_guard lock(mu_);
    // Checked again because the stop may have come during the wait above; a connection added now
    // would miss the destructor's shutdown.
    if (stopping_) return;
    open_.push_back(conn.handle());
    int number = ++accepted_;
    threads_.emplace_back(
        [this, c = std::move(conn), number]() mutable { serve(std::move(c), number); });
  }
}

void HttpServer::serve(TcpConn conn, int number) {
  std::string buf;
  ServerRequest req;
  req.connection = number;
  auto stopping = [this] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  while (readRequest(conn, buf, req, stopping)) {
    {
      std::lock_guard lock(mu_);
      // Logged before the handler runs, so a test that has its answer finds the request in
      // requests().
      log_.push_back(req);
    }
    Exchange ex(*this, conn, req);
    find(req.target)(ex);
    const std::string* connection = platform::findHeader(req.headers, "Connection");
    if (ex.close_ || (connection != nullptr && *connection == "close")) break;
  }
  std::lock_guard lock(mu_);
  // Removed before `conn` is destroyed on return, so the destructor cannot shut down a closed
  // handle whose number something else has taken.
  std::erase(open_, conn.handle());
}

namespace {

// "host:port" of a CONNECT request, to the port on 127.0.0.1 it goes to;
// 0 when it may not go anywhere.
int tunnelPort(const std::string& target, const std::map<std::string, int>& routes) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string host = target.substr(0, colon);
  // A route overrides the port named: with "a.test" routed to 4000, "a.test:443" goes to 4000,
  // while "localhost:8080" goes to 8080. A port that is no number comes out as 0, which the caller
  // refuses.
  if (auto it = routes.find(host); it != routes.end()) return it->second;
  if (host != "127.0.0.1" && host != "localhost") return 0;
  return std::atoi(target.c_str() + colon + 1);
}

}  // namespace

void serveAsProxy(HttpServer& proxy, std::map<std::string, int> routes) {
  // Being the fallback, this leaves targets registered with handle() to their own handlers.
  proxy.fallback([routes = std::move(routes)](Exchange& ex) {
    ex.closeConnection();
    const std::string& target = ex.request.target;
    if (ex.request.method == "CONNECT") {
      int port = tunnelPort(target, routes);
      TcpConn up = port > 0 ? connectLoopback(port) : TcpConn();
      if (!up.valid()) {
        ex.respond(502, "Bad Gateway", {}, "");
        return;
      }
      ex.head(200, "Connection established", {});
      ex.tunnel(up);
      return;
    }
    std::string rest = target.starts_with("http://") ? target.substr(7) : "";
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    int port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
    if (auto it = routes.find(host); it != routes.end()) {
      port = it->second;
    } else if (host != "127.0.0.1") {
      ex.respond(502, "Bad Gateway", {}, "");
      return;
    }
    TcpConn up = connectLoopback(port);
    if (!up.valid()) {
      ex.respond(502, "Bad Gateway", {}, "");
      return;
    }
    std::string out = ex.request.method;
    out += ' ';
    out += path;
    out += " HTTP/1.1\r\n";
    for (const platform::HttpHeader& h : ex.request.headers) {
      // These concern the client's own connection to the proxy; the line added below replaces
      // them.
      if (equalFoldASCII(h.name, "Connection") || equalFoldASCII(h.name, "Proxy-Connection")) {
        continue;
      }
      out += h.name;
      out += ": ";
      out += h.value;
      out += "\r\n";
    }
    // Asks the upstream to close after its answer, so the loop below can take the end of the
    // stream as the end of the answer, without parsing lengths.
    out += "Connection: close\r\n\r\n";
    if (!up.writeAll(out)) return;
    char chunk[16384];
    while (size_t n = up.read(chunk)) {
      if (!ex.write({chunk, n})) return;
    }
  });
}

}  // namespace zelvar::test
