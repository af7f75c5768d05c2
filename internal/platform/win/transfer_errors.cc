/*
 * Turns a WinHTTP or Win32 error code into the program's Error. A general certificate failure is
 * first narrowed to one specific code by the flags that came with it. The text for that code is
 * then taken from the system or, when the system gives none, from the table of words here. The
 * code goes into both the message and the Error, so the two agree.
 */
#include "internal/platform/win/transfer_errors.h"

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <utility>

#include "internal/platform/transfer_words.h"
#include "internal/platform/win/os_error.h"

namespace zelvar::platform {
namespace {

// The program's words for the codes a transfer can meet.
const char* transferWords(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return words::kTimedOut;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return words::kBadAddress;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return words::kNoSuchHost;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return words::kCannotConnect;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return words::kConnectionLost;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return words::kNotHttp;
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return words::kHeadTooLarge;
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return words::kProxyScript;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return words::kSecureChannel;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return words::kUnknownAuthority;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return words::kWrongName;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return words::kCertDates;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return words::kCertRevoked;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return words::kRevocationUnknown;
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return words::kCertWrongUsage;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    // The general code arrives here when it came without flags, or with none that
    // secureFailureCode knows.
    case ERROR_WINHTTP_SECURE_FAILURE:
      return words::kCertInvalid;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return words::kClientCertWanted;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return words::kOutOfMemory;
    // Listed so that a misused handle, option or parameter does not fall to the default and read
    // as network trouble.
    case ERROR_WINHTTP_INTERNAL_ERROR:
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE:
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case ERROR_WINHTTP_INVALID_OPTION:
    case ERROR_WINHTTP_OPTION_NOT_SETTABLE:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
      return words::kInternal;
    // Every code gets some words, so the fallback text has an entry for codes not listed above.
    default:
      return words::kNetwork;
  }
}

// The code of the first cause named in a certificate check's flags, in the
// order a chain is checked: issuer, dates, name, revocation, use.
DWORD secureFailureCode(DWORD flags) {
  // The order decides the result, since several flags can be set at once: with both the date and
  // the name flag set, the date's code is returned.
  const std::pair<DWORD, DWORD> causes[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_CHANNEL_ERROR},
  };
  for (const auto& [flag, code] : causes) {
    if (flags & flag) return code;
  }
  return ERROR_WINHTTP_SECURE_FAILURE;
}

}  // namespace

// The flags count only with the general code; with any other code, secureFailure is ignored.
Error transferError(unsigned long code, unsigned long secureFailure) {
  // This has to come before the text is looked up, or the message and number would name the
  // general failure. With the flag for an unknown issuer, for instance, code becomes
  // ERROR_WINHTTP_SECURE_INVALID_CA from here on.
  if (code == ERROR_WINHTTP_SECURE_FAILURE && secureFailure != 0) {
    code = secureFailureCode(secureFailure);
  }
  std::string text = systemText(code);
  if (text.empty()) text = transferWords(code);
  return Error(words::withCode(text, static_cast<long>(code)), ErrorKind::kOther,
               static_cast<int>(code));
}

}  // namespace zelvar::platform
