/*
 * Makes X.509 test certificates with OpenSSL and runs an HTTPS listener that relays requests to a
 * plain HTTP backend on 127.0.0.1. One builder covers roots, issued leaves and self-signed leaves,
 * and the guard for trusted roots works on a certificate's DER bytes. The front registers its
 * handlers and binds its port before its serving thread starts, and stops the server before
 * joining that thread. Failures here throw std::runtime_error, except a refused root, which is
 * kept for the caller to read.
 */
#include "support/tls_front.hpp"

#include <httplib.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/random.hpp"
#include "platform/trust_store.hpp"

namespace carrivo::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(fmt::format("test certificate: {}", what)); }

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) fail("cannot make a key");
  // The deleter frees the key with its last owner, as copies of a TestCertificate share it.
  return {k, EVP_PKEY_free};
}

void set_time(ASN1_TIME* t, std::chrono::hours from_now) {
  // Negative hours lie in the past: -24 gives now minus 86400 seconds, which lets a test ask for
  // an expired certificate.
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(from_now.count()) * 3600;
  if (!ASN1_TIME_set(t, at)) fail("cannot set a validity time");
}

void add_ext(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!e) fail("cannot make an extension");
  const int ok = X509_add_ext(x, e, -1);
  // X509_add_ext stores a copy, so this one is freed in either case, and before the check that may
  // throw.
  X509_EXTENSION_free(e);
  if (!ok) fail("cannot add an extension");
}

// `issuer` null: self-signed by `key`.
TestCertificate make(std::string_view common_name, const TestCertificate* issuer, Validity validity,
                     bool ca, std::string_view alt_names) {
  TestCertificate out;
  out.key = new_key();
  out.cert = {X509_new(), X509_free};
  X509* x = out.cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  if (!x || !X509_set_version(x, 2)) fail("cannot make a certificate");
  // The shift clears the top bit, so the serial stays positive and fits in eight DER bytes.
  if (!ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), platform::thread_random_u64() >> 1))
    fail("cannot set the serial number");
  set_time(X509_getm_notBefore(x), validity.not_before);
  set_time(X509_getm_notAfter(x), validity.not_after);
  const std::string cn(common_name);
  X509_NAME* subject = X509_get_subject_name(x);
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                  -1, -1, 0))
    fail("cannot set the subject");
  // Without an issuer the certificate names itself, so its subject must already be set by now.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  if (!X509_set_issuer_name(x, X509_get_subject_name(issuer_cert)) || !X509_set_pubkey(x, out.key.get()))
    fail("cannot set the issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  // This identifier is a hash of the public key, so the key has to be set first.
  add_ext(x, &ctx, NID_subject_key_identifier, "hash");
  // Taken from the issuer's subject key identifier, which a root made by this function carries.
  if (issuer) add_ext(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x, &ctx, NID_subject_alt_name, std::string(alt_names));
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) fail("cannot sign");
  return out;
}

// Compares without regard to case, as HTTP header names require. The unsigned char casts matter
// because tolower is undefined for other negative values.
bool same_name(const std::string& a, const char* b) {
  const std::string_view w(b);
  if (a.size() != w.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(w[i]))) return false;
  return true;
}

}  // namespace

std::vector<std::uint8_t> TestCertificate::der() const {
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
  const int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) fail("cannot encode");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert.get(), &p);
  return out;
}

TestCa::TestCa()
    : root_(make(fmt::format("carrivo test root {:016x}", platform::thread_random_u64()), nullptr,
                 {std::chrono::hours(-48), std::chrono::hours(24 * 365)}, true, {})) {}

TestCertificate TestCa::issue(std::string_view alt_names, Validity validity) const {
  return make("carrivo test server", &root_, validity, false, alt_names);
}

TestCertificate TestCa::self_signed(std::string_view alt_names) {
  return make("carrivo test server", nullptr, {}, false, alt_names);
}

TrustedRoot::TrustedRoot(const TestCertificate& root) : der_(root.der()) {
  refused_ = platform::add_user_root(der_);
}

TrustedRoot::~TrustedRoot() {
  // Removes the root only if this guard managed to add it, using the same bytes.
  if (!refused_) (void)platform::remove_user_root(der_);
}

struct TlsFront::Server {
  httplib::SSLServer server;
  Server(const TestCertificate& c) : server(c.cert.get(), c.key.get()) {}
};

TlsFront::TlsFront(const TestCertificate& cert, std::uint16_t backend_port)
    : server_(std::make_unique<Server>(cert)) {
  httplib::SSLServer& s = server_->server;
  if (!s.is_valid()) throw std::runtime_error("TLS front: the certificate was not taken");
  // Runs on the server's threads, which is why the counter is atomic; capturing this holds because
  // the object cannot be copied and its destructor joins the serving thread.
  auto forward = [this, backend_port](const httplib::Request& req, httplib::Response& res) {
    // Counted before the backend is contacted, so a request answered with 502 counts too.
    forwarded_.fetch_add(1);
    httplib::Client backend("127.0.0.1", backend_port);
    httplib::Request out;
    out.method = req.method;
    // The target keeps the query string, which req.path does not.
    out.path = req.target;
    out.body = req.body;
    for (const auto& [name, value] : req.headers) {
      // The server's own notes on the connection, and what the next hop sets itself.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT" ||
          same_name(name, "Host") ||
          same_name(name, "Content-Length") ||
          same_name(name, "Connection"))
        continue;
      out.headers.emplace(name, value);
    }
    auto reply = backend.send(out);
    if (!reply) {
      res.status = 502;
      return;
    }
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) {
      // The reply body is already complete here, so the front sets its own framing and connection
      // headers.
      if (same_name(name, "Content-Length") ||
          same_name(name, "Transfer-Encoding") ||
          same_name(name, "Connection") ||
          same_name(name, "Keep-Alive"))
        continue;
      res.headers.emplace(name, value);
    }
    res.body = reply->body;
    // The server already cut the range: not a second time here.
    const_cast<httplib::Request&>(req).ranges.clear();
  };
  s.Get(".*", forward);
  s.Post(".*", forward);
  s.Put(".*", forward);
  s.Delete(".*", forward);
  // One request per connection, so that stopping does not wait for an idle kept-alive one.
  s.set_keep_alive_max_count(1);
  // The system picks a free port, and port_ is settled before the thread starts.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("TLS front: cannot bind");
  // The reference stays valid after the constructor, since the server lives on the heap under
  // server_.
  serving_ = std::thread([&s] { s.listen_after_bind(); });
}

TlsFront::~TlsFront() {
  // Stopping makes the listen call return; joining first would wait forever, and destroying a
  // joinable thread would end the process.
  server_->server.stop();
  if (serving_.joinable()) serving_.join();
}

// The host changes only the URL, not the address listened on, so tests can try different names
// against one certificate.
std::string TlsFront::base_url(std::string_view host) const { return fmt::format("https://{}:{}", host, port_); }

}  // namespace carrivo::testing
