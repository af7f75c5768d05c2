/*
 * Picks the text and number of an Error from a libcurl result. transferError first takes out the
 * body cut short, then transferWords chooses the words by code. Two groups need a second question
 * to the easy handle: a lost connection, which may be a proxy's refusal, and a refused
 * certificate, which certificateWords sorts by OpenSSL's result. So transferError must run while
 * the handle still holds the ended transfer's data, before it is reset, reused or cleaned up.
 */
#include "internal/platform/posix/transfer_errors.h"

#include <openssl/x509_vfy.h>

#include "internal/platform/http.h"
#include "internal/platform/transfer_words.h"

namespace zelvar::platform {
namespace {

// The words for a certificate that OpenSSL refused, by its verify result.
const char* certificateWords(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
      // curl checks the name itself once OpenSSL has accepted the chain;
      // a wrong name leaves its mark for "not checked yet" (1), or success.
      return words::kWrongName;
    // None of these chains reaches an authority the client trusts: an issuer is missing, or the
    // chain ends in a self-signed certificate.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return words::kUnknownAuthority;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
      return words::kCertDates;
    case X509_V_ERR_CERT_REVOKED:
      return words::kCertRevoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
      return words::kRevocationUnknown;
    case X509_V_ERR_INVALID_PURPOSE:
      return words::kCertWrongUsage;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return words::kWrongName;
    default:
      return words::kCertInvalid;
  }
}

// The program's words for the codes a transfer can meet.
const char* transferWords(CURL* easy, CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return words::kBadAddress;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return words::kNoSuchProxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return words::kNoSuchHost;
    case CURLE_COULDNT_CONNECT:
      return words::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return words::kTimedOut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return words::kNotHttp;
    case CURLE_PROXY:
      return words::kProxyRefused;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // A proxy that turns down a tunnel ends the exchange the same way.
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      // 0 means no proxy answered a CONNECT, and 200 that the tunnel stood and the loss came
      // later; a 407, say, is the proxy's refusal.
      return connectCode != 0 && connectCode != 200 ? words::kProxyRefused : words::kConnectionLost;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      // If curl cannot fill this in, X509_V_OK stays and gives kWrongName.
      long verifyResult = X509_V_OK;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      return certificateWords(verifyResult);
    }
    case CURLE_SSL_ISSUER_ERROR:
      return words::kUnknownAuthority;
    case CURLE_SSL_INVALIDCERTSTATUS:
      return words::kRevocationUnknown;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return words::kTrustedRootsUnreadable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CERTPROBLEM:
      return words::kSecureChannel;
    case CURLE_OUT_OF_MEMORY:
      return words::kOutOfMemory;
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return words::kInternal;
    // Codes without a case land here; the number in brackets still tells them apart.
    default:
      return words::kNetwork;
  }
}

}  // namespace

Error transferError(CURL* easy, CURLcode code) {
  // Stands before the table because this error carries neither its words nor a code.
  if (code == CURLE_PARTIAL_FILE) return Error(kErrUnexpectedEOF);
  // A timeout, code 28, reads "сервер не ответил вовремя (28)".
  return Error(words::withCode(transferWords(easy, code), code), ErrorKind::kOther, code);
}

// Multi codes are numbered apart from CURLcode: 3 is CURLM_OUT_OF_MEMORY here but
// CURLE_URL_MALFORMAT there, so they must not go through transferWords.
Error multiError(CURLMcode code) {
  const char* text = code == CURLM_OUT_OF_MEMORY ? words::kOutOfMemory : words::kInternal;
  return Error(words::withCode(text, code), ErrorKind::kOther, code);
}

}  // namespace zelvar::platform
