#include "tests/support/host.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/win/os_error.h"
#include "internal/platform/win/wide.h"
#include "tests/support/system.h"

namespace zelvar::test {

using platform::lastError;

namespace {

// Wine's own exports for crossing between its DOS paths and the host's;
// nullptr outside Wine.
template <typename F>
F wineExport(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel == nullptr
             ? nullptr
             : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kSettingsValue[] = L"DefaultConnectionSettings";

// The value the settings dialog writes: a version, a change counter, the
// kind of connection, then the proxy list, the bypass list and the script's
// URL, each as a length and its characters.
std::string connectionSettings(const std::string& proxy, const std::string& bypass,
                               const std::string& script) {
  auto dword = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  constexpr uint32_t kVersion = 0x46, kDirect = 1, kProxy = 2, kScript = 4;
  std::string out;
  dword(out, kVersion);
  dword(out, 1);
  dword(out, kDirect | (proxy.empty() ? 0 : kProxy) | (script.empty() ? 0 : kScript));
  for (const std::string* text : {&proxy, &bypass, &script}) {
    dword(out, static_cast<uint32_t>(text->size()));
    out += *text;
  }
  out.append(32, '\0');
  return out;
}

}  // namespace

std::string hostPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto convert = wineExport<ToUnix>("wine_get_unix_file_name");
  std::optional<std::wstring> wide = platform::toWide(path);
  if (convert == nullptr || !wide) return path;
  char* unix = convert(wide->c_str());
  if (unix == nullptr) return path;
  std::string out = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

std::string fromHostPath(const std::string& path) {
  using ToDos = wchar_t*(CDECL*)(const char*);
  auto convert = wineExport<ToDos>("wine_get_dos_file_name");
  if (convert == nullptr) return path;
  wchar_t* dos = convert(path.c_str());
  if (dos == nullptr) return path;
  std::string out = platform::toUtf8Lossy(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return out;
}

Status makeHostSymlink(const std::string& target, const std::string& link, bool directory) {
  if (!runsUnderWine()) return makeSymlink(target, link, directory);
  Status started = platform::startDetached(
      {fromHostPath("/bin/ln"), "-s", hostPath(target), hostPath(link)}, platform::dirName(link));
  if (!started) return started;
  // Wine hands the host's program no process handle to wait for: the link
  // is waited for instead.
  for (int i = 0; i < 1000; ++i) {
    if (platform::lstatPath(link)) return {};
    Sleep(10);
  }
  return Error("symlink " + link + ": ln made no link");
}

namespace {

// Opens the current user's root store where it lies in the registry. Changes
// reach the registry, where other processes see them, only once it is
// closed and no certificate taken from it is held any more. (Wine forgets a
// deletion made through the whole system store, of which this is a part.)
HCERTSTORE openRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                       L"Root");
}

}  // namespace

TrustedAuthority::TrustedAuthority(const std::string& caFile) {
  if (!runsUnderWine()) {
    status_ = Error("trusting a test authority is done only under Wine");
    return;
  }
  Result<std::string> pem = platform::readFile(caFile);
  if (!pem) {
    status_ = pem.error();
    return;
  }
  std::string der(pem->size(), '\0');
  DWORD size = static_cast<DWORD>(der.size());
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    status_ = lastError("decode", caFile);
    return;
  }
  der.resize(size);
  HCERTSTORE root = openRoot();
  if (root == nullptr) {
    status_ = lastError("open the root store");
    return;
  }
  if (CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                       reinterpret_cast<const BYTE*>(der.data()), size,
                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    added_ = std::move(der);
  } else {
    status_ = lastError("add to the root store", caFile);
  }
  CertCloseStore(root, 0);
}

TrustedAuthority::~TrustedAuthority() {
  if (added_.empty()) return;
  HCERTSTORE root = openRoot();
  if (root == nullptr) return;
  PCCERT_CONTEXT mine =
      CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(added_.data()),
                                   static_cast<DWORD>(added_.size()));
  if (mine != nullptr) {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
    // Deleting frees what it deletes.
    if (found != nullptr) CertDeleteCertificateFromStore(found);
    CertFreeCertificateContext(mine);
  }
  CertCloseStore(root, 0);
}

ScopedSystemProxy::ScopedSystemProxy(const std::string& proxy, const std::string& bypass,
                                     const std::string& script) {
  if (!runsUnderWine()) {
    status_ = Error("the proxy settings are changed only under Wine");
    return;
  }
  HKEY key;
  if (LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0,
                                KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
      rc != ERROR_SUCCESS) {
    status_ = platform::osError("open the proxy settings", static_cast<DWORD>(rc));
    return;
  }
  DWORD size = 0;
  if (RegQueryValueExW(key, kSettingsValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    std::string old(size, '\0');
    if (RegQueryValueExW(key, kSettingsValue, nullptr, nullptr, reinterpret_cast<BYTE*>(old.data()),
                         &size) == ERROR_SUCCESS) {
      saved_ = old.substr(0, size);
    }
  }
  std::string value = connectionSettings(proxy, bypass, script);
  LONG rc =
      RegSetValueExW(key, kSettingsValue, 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(value.data()), static_cast<DWORD>(value.size()));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    status_ = platform::osError("write the proxy settings", static_cast<DWORD>(rc));
  } else {
    changed_ = true;
  }
}

ScopedSystemProxy::~ScopedSystemProxy() {
  if (!changed_) return;
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
    return;
  }
  if (saved_) {
    RegSetValueExW(key, kSettingsValue, 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(saved_->data()),
                   static_cast<DWORD>(saved_->size()));
  } else {
    RegDeleteValueW(key, kSettingsValue);
  }
  RegCloseKey(key);
}

}  // namespace zelvar::test
