// HTTPS through the HTTP client against an in-process TLS server with a freshly made self-signed
// certificate: verification is on by default and refuses it; switched off, the exchange works.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/http_client.h"

namespace tidemark::net {
namespace {

// Serves each connection with one fixed reply. Thread safety: Start/Stop from the test thread.
class TinyTlsServer {
 public:
  TinyTlsServer() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Offsets are in seconds from now: valid since a minute ago and for one more hour, so the
    // dates are no reason to refuse the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed. It must be
    // set before X509_sign, because the signature covers it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to certificate and key, so the local ones can be
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one; getsockname reads it back below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Loop uses ctx_ and fd_ without a lock and needs both ready.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TinyTlsServer() {
    // The flag is set before the socket is shut down, which wakes a blocked accept on Linux. The
    // context may be freed only after the join, since Loop creates its SSL objects from it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that refuses the certificate breaks off the handshake. The server then drops that
      // connection and takes the next, as later cases use the same server.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a GET has no body to wait for.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HttpClientTls, CertificateVerificationSwitch) {
  TinyTlsServer server;
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/s";
  // A set request value overrides the client's option both ways: it can switch verification off
  // for one exchange, or on where the client has it off.
  struct Case {
    const char* name;
    bool clientVerify;
    std::optional<bool> requestVerify;
    bool expectOk;
  } cases[] = {{"default verifies", true, std::nullopt, false},
               {"client off", false, std::nullopt, true},
               {"request off", true, false, true},
               {"request on", false, true, false}};
  for (const auto& c : cases) {
    HttpClientOptions o;
    o.verifyPeer = c.clientVerify;
    HttpClient client(o);
    HttpRequest req;
    req.url = url;
    req.verifyPeer = c.requestVerify;
    std::string body;
    auto resp = client.DoAndRead(req, &body);
    // The error text is read only on failure, as a successful result has none.
    EXPECT_EQ(resp.ok(), c.expectOk) << c.name << ": " << (resp.ok() ? "" : resp.error().text);
    if (resp.ok()) {
      EXPECT_EQ(body, "secure") << c.name;
    } else {
      EXPECT_EQ(resp.error().kind, kTransportError) << c.name;
    }
  }
}

}  // namespace
}  // namespace tidemark::net
