/*
 * Gives tests blocking TCP connections over the loopback address. A listener takes a free port and
 * hands out accepted connections, while connectLoopback makes the client side; both start Winsock
 * before their first socket call. Each connection owns its socket and closes it when destroyed.
 * Failing to set up a listener aborts the process, but a failed accept or connect returns a
 * default-constructed TcpConn.
 */
#include "tests/support/socket.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <stdlib.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelvar::test {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: WSA error %d\n", what, WSAGetLastError());
  std::abort();
}

// The static initialiser runs once even when several threads arrive together, so this is cheap to
// call before each new socket.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) die("WSAStartup");
    return true;
  }();
  (void)started;
}

SOCKET sock(intptr_t h) { return static_cast<SOCKET>(h); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

}  // namespace

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    if (valid()) closesocket(sock(handle_));
    handle_ = other.handle_;
    // The source gives up the handle, or both destructors would close the same socket.
    other.handle_ = kNone;
  }
  return *this;
}

TcpConn::~TcpConn() {
  if (valid()) closesocket(sock(handle_));
}

// Takes at most 1 MiB per call, since recv counts in int. A return of 0 covers a closed peer, an
// error and an empty buffer alike.
size_t TcpConn::read(std::span<char> buf) {
  int want = static_cast<int>(buf.size() > 1 << 20 ? 1 << 20 : buf.size());
  int n = recv(sock(handle_), buf.data(), want, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool TcpConn::readable(std::chrono::milliseconds wait) {
  WSAPOLLFD p{sock(handle_), POLLRDNORM, 0};
  // A hang-up or a failed poll also counts as readable; only a timeout gives false.
  return WSAPoll(&p, 1, static_cast<INT>(wait.count())) != 0;
}

bool TcpConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    int want = static_cast<int>(data.size() > 1 << 20 ? 1 << 20 : data.size());
    int n = send(sock(handle_), data.data(), want, 0);
    if (n <= 0) return false;
    // send may take only part of the data, so the loop goes on with the rest. A false result can
    // therefore follow a partial write.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TcpConn::shutdown(intptr_t handle) { ::shutdown(sock(handle), SD_BOTH); }

void TcpConn::resetOnClose(intptr_t handle) {
  // Lingering for zero seconds makes the later close drop unsent data and reset the connection.
  linger now{1, 0};
  ::setsockopt(sock(handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now),
               sizeof now);
}

TcpListener::TcpListener() {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) die("socket");
  // Port 0 lets the system choose a free port, which getsockname then reports.
  sockaddr_in addr = loopback(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (listen(s, 64) != 0) die("listen");
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
  handle_ = static_cast<intptr_t>(s);
  port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() { closesocket(sock(handle_)); }

TcpConn TcpListener::accept(std::chrono::milliseconds wait) {
  WSAPOLLFD p{sock(handle_), POLLRDNORM, 0};
  if (WSAPoll(&p, 1, static_cast<INT>(wait.count())) <= 0) return TcpConn();
  SOCKET s = ::accept(sock(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return TcpConn();
  // A send that makes no progress for this long gives up: under Wine,
  // shutdown() does not wake a send blocked on a peer that has been killed
  // but whose socket lives on, and the server could never stop.
  DWORD sendLimit = 30000;
  // Winsock reads this option as a DWORD of milliseconds, so 30000 is 30 seconds.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendLimit),
             sizeof sendLimit);
  return TcpConn(static_cast<intptr_t>(s));
}

TcpConn connectLoopback(int port) {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return TcpConn();
  sockaddr_in addr = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // No TcpConn owns the socket yet, so it must be closed by hand.
    closesocket(s);
    return TcpConn();
  }
  return TcpConn(static_cast<intptr_t>(s));
}

}  // namespace zelvar::test
