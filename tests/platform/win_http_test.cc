// The Windows build's words for WinHTTP's errors, and its reading of the
// proxy lists of the Internet settings (Windows build only).
#include <gtest/gtest.h>

#include "internal/platform/transfer_words.h"
#include "internal/platform/win/system_proxy.h"
#include "internal/platform/win/transfer_errors.h"
#include "tests/support/system.h"

namespace zelvar::platform {
namespace {

// WinHTTP's codes and the flags of a failed certificate check.
constexpr unsigned long kNameNotResolved = 12007, kCannotConnect = 12029, kDateInvalid = 12037,
                        kNameInvalid = 12038, kInvalidAuthority = 12045, kChannelError = 12157,
                        kRevoked = 12170, kSecureFailure = 12175;
constexpr unsigned long kFlagRevoked = 0x4, kFlagInvalidAuthority = 0x8, kFlagNameInvalid = 0x10,
                        kFlagDateInvalid = 0x20;

TEST(WinHttpErrors, CertificateFailuresNameTheirCause) {
  struct Case {
    unsigned long code, flags;
    unsigned long shown;  // the code in brackets
    const char* words;    // where the system has no text of its own
  };
  const Case cases[] = {
      {kSecureFailure, kFlagInvalidAuthority, kInvalidAuthority, words::kUnknownAuthority},
      // An expired certificate from an unknown authority: the authority first.
      {kSecureFailure, kFlagDateInvalid | kFlagInvalidAuthority, kInvalidAuthority,
       words::kUnknownAuthority},
      {kSecureFailure, kFlagDateInvalid, kDateInvalid, words::kCertDates},
      {kSecureFailure, kFlagNameInvalid, kNameInvalid, words::kWrongName},
      {kSecureFailure, kFlagRevoked, kRevoked, words::kCertRevoked},
      {kSecureFailure, 0, kSecureFailure, words::kCertInvalid},
      // Flags count only for the failure they explain.
      {kCannotConnect, kFlagInvalidAuthority, kCannotConnect, words::kCannotConnect},
      {kChannelError, 0, kChannelError, words::kSecureChannel},
      {kNameNotResolved, 0, kNameNotResolved, words::kNoSuchHost},
      {12999, 0, 12999, words::kNetwork},
  };
  for (const Case& c : cases) {
    Error e = transferError(c.code, c.flags);
    std::string code = " (" + std::to_string(c.shown) + ")";
    EXPECT_EQ(e.code(), static_cast<int>(c.shown)) << c.code << " " << c.flags;
    EXPECT_TRUE(e.message().ends_with(code)) << e.message();
    EXPECT_GT(e.message().size(), code.size()) << e.message();
    // Wine's WinHTTP has no texts of its own; Windows' are in the user's
    // language.
    if (test::runsUnderWine()) {
      EXPECT_EQ(e.message(), c.words + code);
    }
  }
}

TEST(WinSystemProxy, ListServesScheme) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* want;
  };
  const Case cases[] = {
      {"proxy:8080", "http", "proxy:8080"},
      {"proxy:8080", "https", "proxy:8080"},
      {"http=a:80;https=b:443", "https", "b:443"},
      {"http=a:80;https=b:443", "http", "a:80"},
      // A scheme of its own comes before an entry for every scheme.
      {"any:1 https=own:2", "https", "own:2"},
      {"http=a:80", "https", ""},
      {"HTTPS=http://b:443/", "https", "b:443"},
      {"socks=s:1080", "http", ""},
      {"https://tls-proxy:443", "https", ""},
      {"", "http", ""},
      {" ; ", "http", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyForScheme(c.list, c.scheme), c.want) << c.list << " / " << c.scheme;
  }
}

TEST(WinSystemProxy, BypassList) {
  struct Case {
    const char* bypass;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "updates.example.com", false},
      {"*.example.com", "updates.EXAMPLE.com", true},
      {"*.example.com", "example.com", false},
      {"example.com", "updates.example.com", false},
      {"10.*; 192.168.1.*", "192.168.1.20", true},
      {"10.*,cdn.test", "cdn.test", true},
      {"*", "anything.at.all", true},
      {"up*s.example.*", "updates.example.net", true},
      {"", "updates.example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyBypassed(c.bypass, c.host), c.exempt) << c.bypass << " / " << c.host;
  }
}

}  // namespace
}  // namespace zelvar::platform
