// A certificate for TLS peers in tests: self-signed for 127.0.0.1, made fresh by the openssl
// command, to be trusted through SSL_CERT_FILE or a client's CA file.
#pragma once

#include <string>

namespace tessra::test_support {

struct CertificateFiles {
  std::string certificate;  // PEM
  std::string key;          // PEM, unencrypted
};

// Writes cert.pem and key.pem into `dir`; throws std::runtime_error when openssl fails.
CertificateFiles MakeLoopbackCertificate(const std::string& dir);

}  // namespace tessra::test_support
