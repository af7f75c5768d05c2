// A real HTTP/1.1 server on 127.0.0.1 for the tests, scripted per request
// target with C++ callbacks, and a forwarding proxy built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http.h"
#include "tests/support/socket.h"

namespace zelvar::test {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL to a proxy
  platform::HttpHeaders headers;
  int connection = 0;  // which accepted connection carried it, from 1
};

class HttpServer;

// One request being answered, on the connection's thread.
class Exchange {
 public:
  const ServerRequest& request;

  // The whole response with a Content-Length.
  void respond(int status, std::string_view reason, const platform::HttpHeaders& headers,
               std::string_view body);
  // The status line and headers only (add Content-Length yourself, or the
  // body runs until the connection closes).
  void head(int status, std::string_view reason, const platform::HttpHeaders& headers);
  // Raw bytes; false once the peer is gone.
  bool write(std::string_view bytes);
  // Waits, returning false early when the server stops.
  bool pause(std::chrono::milliseconds wait);
  // Closes the connection once the handler returns, instead of keeping it.
  void closeConnection() { close_ = true; }
  // Resets the connection once the handler returns.
  void resetConnection();
  // Relays bytes both ways between the client and `upstream` until either
  // side ends or the server stops; the connection closes afterwards.
  void tunnel(TcpConn& upstream);

 private:
  friend class HttpServer;
  Exchange(HttpServer& server, TcpConn& conn, const ServerRequest& req)
      : request(req), server_(server), conn_(conn) {}
  HttpServer& server_;
  TcpConn& conn_;
  bool close_ = false;
};

using Handler = std::function<void(Exchange&)>;

class HttpServer {
 public:
  HttpServer();
  // Stops: wakes every pause, ends every connection and waits for them.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers requests for exactly `target`; others get the fallback, which
  // by default is "404 Not Found".
  void handle(const std::string& target, Handler h);
  void fallback(Handler h);

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  std::vector<ServerRequest> requests() const;
  int connections() const { return accepted_.load(); }

 private:
  friend class Exchange;
  void acceptLoop();
  void serve(TcpConn conn, int number);
  Handler find(const std::string& target) const;
  bool pause(std::chrono::milliseconds wait);

  TcpListener listener_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<ServerRequest> log_;
  std::vector<intptr_t> open_;  // sockets of live connections
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

// Makes `proxy` a forwarding HTTP proxy: absolute-URL requests for a host
// named in `routes` (name -> port on 127.0.0.1), or for 127.0.0.1 itself,
// are passed on with their headers and the answer is relayed back; the
// connection to the client is closed afterwards. A CONNECT to a host in
// `routes`, or to 127.0.0.1 or localhost at the port it names, is answered
// "200 Connection established" and becomes a tunnel, as https through a
// proxy needs. Anything else gets "502 Bad Gateway".
void serveAsProxy(HttpServer& proxy, std::map<std::string, int> routes);

}  // namespace zelvar::test
