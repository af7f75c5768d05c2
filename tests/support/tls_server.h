// The https update server of the tests: support/tls-server, Debian's nginx
// on 127.0.0.1 with certificates that openssl makes for each start, run as a
// program of the host by the tests of both builds (under Wine as well, which
// starts Unix programs too). It stops when this object ends, or when the test
// program does in whatever way, since it lives only as long as a connection
// that the test program holds.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "tests/support/socket.h"

namespace zelvar::test {

// The servers it runs, each on a port of its own.
enum class TlsSite {
  kTrusted,           // a certificate for localhost from the authority of caFile()
  kUnknownAuthority,  // a certificate for localhost from an authority nobody trusts
  kWrongName,         // a certificate for another name from caFile()'s authority
  kExpired,           // a certificate for localhost that expired in 2020
  kPlain,             // plain http
};

class TlsServer {
 public:
  // Serves the folder `root` (this program's path) below /zelvar/windows/ on
  // every site; kTrusted also redirects /to-http/<path> to kPlain's <path>.
  // status() tells whether it started.
  explicit TlsServer(const std::string& root);
  ~TlsServer() = default;
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  const Status& status() const { return status_; }
  // "https://localhost:<port>" ("http://" for kPlain) followed by `path`.
  std::string url(TlsSite site, std::string_view path) const;
  // The PEM file of the authority that the tests trust, in this program's
  // path form.
  std::string caFile() const;
  // A directory that holds that authority as OpenSSL's SSL_CERT_DIR wants it.
  std::string caDir() const;

 private:
  Status start(const std::string& root);

  Status status_;
  TcpConn lifeline_;
  std::array<int, 5> ports_{};
  std::string dir_;  // where the server keeps its files, this program's path
};

}  // namespace zelvar::test
