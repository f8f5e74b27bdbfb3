#include "platform/trust_store.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

#include <fmt/format.h>

#include <climits>

namespace carrivo::platform {

namespace {

// The user's registry store of roots itself, not the system store that collects it with the
// machine's: wine's collection reports a removal as done and keeps the certificate.
HCERTSTORE open_user_roots() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

std::string failure(const char* what) { return fmt::format("{} (error {})", what, ::GetLastError()); }

}  // namespace

std::optional<std::string> add_user_root(std::span<const std::uint8_t> der) {
  if (der.size() > UINT_MAX) return "certificate too large";
  HCERTSTORE store = open_user_roots();
  if (!store) return failure("cannot open the user's root store");
  std::optional<std::string> error;
  if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    error = failure("cannot add the certificate to the user's root store");
  ::CertCloseStore(store, 0);
  return error;
}

std::optional<std::string> remove_user_root(std::span<const std::uint8_t> der) {
  if (der.size() > UINT_MAX) return "certificate too large";
  PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!wanted) return failure("cannot read the certificate");
  HCERTSTORE store = open_user_roots();
  if (!store) {
    ::CertFreeCertificateContext(wanted);
    return failure("cannot open the user's root store");
  }
  std::optional<std::string> error;
  PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  // Deleting frees the context it is given, also when it fails.
  if (found && !::CertDeleteCertificateFromStore(found))
    error = failure("cannot remove the certificate from the user's root store");
  ::CertFreeCertificateContext(wanted);
  ::CertCloseStore(store, 0);
  return error;
}

}  // namespace carrivo::platform
