// Loopback TCP sockets for the test servers, one implementation per OS
// (posix/, win/). Failures to set up a listener abort the test program.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelvar::test {

// A connected socket. Move-only; the destructor closes it. One thread reads
// and writes; shutdown() may come from any thread.
class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(intptr_t handle) : handle_(handle) {}
  TcpConn(TcpConn&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn();

  bool valid() const { return handle_ != kNone; }
  intptr_t handle() const { return handle_; }
  // Up to buf.size() bytes; 0 at the end of the stream or on an error.
  size_t read(std::span<char> buf);
  // Whether read() would not wait, after waiting up to `wait` for that.
  bool readable(std::chrono::milliseconds wait);
  bool writeAll(std::string_view data);
  // Ends both directions, waking a read blocked on the socket.
  static void shutdown(intptr_t handle);
  // Makes the close that follows reset the connection instead of ending it
  // in order, as a peer that crashed or a middlebox that gave up does.
  static void resetOnClose(intptr_t handle);

  static constexpr intptr_t kNone = -1;

 private:
  intptr_t handle_ = kNone;
};

// A socket listening on 127.0.0.1 on a port the OS chooses.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  // Waits up to `wait` for a connection; an invalid TcpConn when none came.
  TcpConn accept(std::chrono::milliseconds wait);

 private:
  intptr_t handle_ = TcpConn::kNone;
  int port_ = 0;
};

// A connection to 127.0.0.1:`port`; invalid on failure.
TcpConn connectLoopback(int port);

}  // namespace zelvar::test
