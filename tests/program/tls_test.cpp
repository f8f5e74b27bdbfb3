// The client's check of the server's certificate, through the real binary: list with a code against
// carrivo-server behind a TLS front. A certificate that chains to no trusted root, one for another
// host name and an expired one are refused before any request is sent; one issued by a root that the
// user trusts is accepted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "support/program.hpp"
#include "support/server_process.hpp"
#include "support/stored_backup.hpp"
#include "support/tls_front.hpp"

namespace carrivo::testing {
namespace {

constexpr const char* kCode = "MNPQ-4715-VW2R-H6JT";
constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1";

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keys = kdf::derive_keys(*code::parse_code(kCode));
    ASSERT_TRUE(keys);
    const std::string manifest =
        R"({"v":1,"created":"2026-01-01T00:00:00Z","tool":"carrivo 0.1.0","source_os":"windows",)"
        R"("archive_len":0,"data_chunks":1,"items":[]})";
    backup_size_ = encrypt_backup_with_manifest_text(*keys, {}, manifest).size();
    store_backup(server_.base_url(), kCode, encrypt_backup_with_manifest_text(*keys, {}, manifest));
  }

  ProgramResult list_through(const TlsFront& front) const {
    return ProgramEnv().run({"list", kCode, "--url", front.base_url()});
  }

  // Refused with the client's transport error, before any request reached the server.
  void expect_refused(const TestCertificate& cert, std::string_view reason) const {
    TlsFront front(cert, server_.port());
    const auto r = list_through(front);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("http error: error sending request for url (" + front.base_url() + "/api/backups/"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_EQ(front.forwarded(), 0u);
  }

  ServerProcess server_;
  TestCa ca_;
  std::size_t backup_size_ = 0;
};

TEST_F(Tls, ACertificateFromATrustedRootIsAccepted) {
  TrustedRoot trusted(ca_.root());
  if (trusted.refused()) GTEST_SKIP() << "a test root cannot be trusted here: " << *trusted.refused();
  TlsFront front(ca_.issue(kServerNames), server_.port());
  const auto r = list_through(front);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("Backup size: {:.1f} MiB\n", static_cast<double>(backup_size_) / 1048576.0)))
      << r.out;
  EXPECT_GT(front.forwarded(), 0u);
}

TEST_F(Tls, ASelfSignedCertificateIsRefused) {
  expect_refused(TestCa::self_signed(kServerNames), "SSL certificate problem: self-signed certificate");
}

TEST_F(Tls, ACertificateForAnotherHostOrAnExpiredOneIsRefused) {
  // Issued by a trusted root, so that the name and the dates are what they are refused for.
  TrustedRoot trusted(ca_.root());
  if (trusted.refused()) GTEST_SKIP() << "a test root cannot be trusted here: " << *trusted.refused();
  {
    SCOPED_TRACE("another host");
    expect_refused(ca_.issue("DNS:backup.example.org,IP:127.0.0.2"),
                   "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
  }
  {
    SCOPED_TRACE("expired");
    expect_refused(ca_.issue(kServerNames, {std::chrono::hours(-24 * 30), std::chrono::hours(-1)}),
                   "SSL certificate problem: certificate has expired");
  }
}

}  // namespace
}  // namespace carrivo::testing
