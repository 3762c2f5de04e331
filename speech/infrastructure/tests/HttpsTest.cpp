// The hub client refuses a server whose certificate it cannot verify.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <thread>

#include "platform/testing/ExpectThrow.h"
#include "speech/infrastructure/HttpSession.h"

namespace kelmora {
namespace {

// A fresh self-signed certificate for 127.0.0.1 with its key.
struct SelfSigned {
  // Both pointers are owned here and freed in the destructor. X509_set_pubkey takes its own
  // reference to the key, so each is still released once.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so the refusal cannot be blamed on an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer and subject are the same name, so no authority known to the client vouches for it.
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpsTest, UnverifiableCertificateIsRefused) {
  SelfSigned identity;
  ASSERT_NE(identity.key, nullptr);
  httplib::SSLServer server(identity.cert, identity.key);
  ASSERT_TRUE(server.is_valid());
  // Shows whether a request got past the handshake; the test needs it to stay false.
  bool served = false;
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    served = true;
    res.set_content("secret", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  HttpSession session;
  std::string body;
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  // Long enough that the handshake failure, not a timeout, ends the request.
  request.timeoutInterval = 10;
  orvek::testing::expectThrowWhat<HttpSessionError>(
      [&] { session.data(request, body); },
      "An SSL error has occurred and a secure connection to the server cannot be made.");
  EXPECT_FALSE(served);
  // stop() makes listen_after_bind() return; without it join() would wait forever.
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace kelmora
