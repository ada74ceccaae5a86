#include "tests/support/loopback_certificate.h"

#include <stdexcept>

#include "tests/support/process.h"

namespace tessra::test_support {

CertificateFiles MakeLoopbackCertificate(const std::string& dir) {
  CertificateFiles files{dir + "/cert.pem", dir + "/key.pem"};
  const Outcome made = RunProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", files.key, "-out", files.certificate});
  if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.err);
  return files;
}

}  // namespace tessra::test_support
