// HTTPS in front of a running carrivo-server, for tests of the client's certificate checks: test
// certificates made at run time (a root of their own, leaves it issued, self-signed ones), a TLS
// front in this process that forwards every request to the server, and a guard that trusts a root
// in the current user's store while it lives.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace carrivo::testing {

struct TestCertificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::vector<std::uint8_t> der() const;
};

// Validity relative to now.
struct Validity {
  std::chrono::hours not_before{-24};
  std::chrono::hours not_after{24 * 30};
};

// A certificate authority made for one test: a fresh key that never leaves the process.
class TestCa {
 public:
  TestCa();
  const TestCertificate& root() const { return root_; }
  // A server certificate for the subject alternative names ("DNS:localhost,IP:127.0.0.1").
  TestCertificate issue(std::string_view alt_names, Validity validity = {}) const;
  // One signed by its own key, not by any root.
  static TestCertificate self_signed(std::string_view alt_names);

 private:
  TestCertificate root_;
};

// Trusts a root in the current user's store (Windows) until the guard ends.
class TrustedRoot {
 public:
  explicit TrustedRoot(const TestCertificate& root);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  // Why the root could not be trusted here, when it could not.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  std::vector<std::uint8_t> der_;
  std::optional<std::string> refused_;
};

// TLS on 127.0.0.1 with `cert`, every request forwarded to http://127.0.0.1:<backend_port>.
class TlsFront {
 public:
  TlsFront(const TestCertificate& cert, std::uint16_t backend_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // "https://<host>:<port>"
  std::string base_url(std::string_view host = "127.0.0.1") const;
  // Requests that got through the handshake and were passed on.
  std::size_t forwarded() const { return forwarded_.load(); }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  std::atomic<std::size_t> forwarded_{0};
};

}  // namespace carrivo::testing
