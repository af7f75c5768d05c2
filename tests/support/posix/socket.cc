/*
 * Wraps blocking IPv4 loopback sockets for tests. A TcpListener binds and listens as it is
 * constructed, and accept or connectLoopback then hands out a TcpConn that owns its descriptor and
 * closes it. Failure to set up a listener aborts the process, while a failed accept or connect
 * yields an empty TcpConn.
 */
#include "tests/support/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zelvar::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

TcpConn::~TcpConn() {
  if (valid()) ::close(static_cast<int>(handle_));
}

// Returns 0 for an error as well as for the peer's orderly end, so callers cannot tell them apart.
size_t TcpConn::read(std::span<char> buf) {
  ssize_t n = ::recv(static_cast<int>(handle_), buf.data(), buf.size(), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool TcpConn::readable(std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  // Also true on hangup or a failed poll, not just when data waits.
  return ::poll(&p, 1, static_cast<int>(wait.count())) != 0;
}

bool TcpConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would kill the
    // test process. A send may be partial, hence the loop.
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends both directions but leaves the descriptor open, so its owner must still close it.
void TcpConn::shutdown(intptr_t handle) { ::shutdown(static_cast<int>(handle), SHUT_RDWR); }

void TcpConn::resetOnClose(intptr_t handle) {
  // Lingering on with a zero timeout makes close drop unsent data and send a reset.
  linger now{1, 0};
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

TcpListener::TcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(fd, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  handle_ = fd;
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() { ::close(static_cast<int>(handle_)); }

TcpConn TcpListener::accept(std::chrono::milliseconds wait) {
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return TcpConn();
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? TcpConn() : TcpConn(fd);
}

TcpConn connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TcpConn();
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return TcpConn();
  }
  return TcpConn(fd);
}

}  // namespace zelvar::test
