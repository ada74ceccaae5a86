// The service's rules: projects, setup keys, devices, tokens, secrets, roles, encryption at rest,
// audit and abuse limits. Knows no HTTP and no SQL: every operation takes the caller (bearer
// credential as sent, remote address) and the request record, and answers with the answer record
// or a refusal whose kind (an Outcome) the http layer alone turns into a status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/service/outcome.h"
#include "server/wire/admin_records.h"
#include "shared/wire.h"

namespace tessra::server::service {

struct Refusal {
  using Kind = Outcome;  // one of the refusing outcomes
  Kind kind;
  std::string message;  // plain words; never a value, token, key or SQL
  std::chrono::seconds retryAfter{0};  // for kTooManyRequests
};

template <typename T>
using Answer = std::expected<T, Refusal>;

// Who asks: the credential after "Bearer " (empty when none) and the client's address as the
// http layer determined it (trusted proxies already resolved), in numeric form.
struct Caller {
  std::string_view bearer;
  std::string_view address;
};

// Failures since the start, for the operator's metrics.
struct ServiceCounts {
  // Requests answered 503 because storage, or the data it returned, failed; and storage writes
  // of bookkeeping (last use) that failed without failing their request.
  std::uint64_t storageErrors = 0;
  std::uint64_t auditErrors = 0;  // audit lines that could not be written
};

// One read of a secret, for Api::GetSecrets.
struct SecretRead {
  Caller caller;
  std::string_view project;
  std::string_view key;
};

// The API operations. Thread-safe; the http layer calls them from its loop threads (reads) and
// its worker pool (writes).
class Api {
 public:
  virtual ~Api() = default;

  virtual Answer<shared::CreateProjectResponse> CreateProject(
      const Caller& caller, const shared::CreateProjectRequest& request) = 0;
  virtual Answer<shared::EnrollResponse> Enroll(const Caller& caller,
                                                const shared::EnrollRequest& request) = 0;
  virtual Answer<shared::TokenResponse> IssueToken(const Caller& caller) = 0;
  virtual Answer<void> Revoke(const Caller& caller) = 0;

  virtual Answer<shared::SecretEntry> GetSecret(const Caller& caller, std::string_view project,
                                                std::string_view key) = 0;
  // Several reads at once, answered in their order, each as GetSecret answers it (and audited
  // as one); a storage across a network is asked for all of them in one round trip.
  virtual std::vector<Answer<shared::SecretEntry>> GetSecrets(std::span<const SecretRead> reads) {
    std::vector<Answer<shared::SecretEntry>> answers;
    answers.reserve(reads.size());
    for (const SecretRead& read : reads) {
      answers.push_back(GetSecret(read.caller, read.project, read.key));
    }
    return answers;
  }
  virtual Answer<void> PutSecret(const Caller& caller, std::string_view project,
                                 std::string_view key,
                                 const shared::SetSecretRequest& request) = 0;
  virtual Answer<void> DeleteSecret(const Caller& caller, std::string_view project,
                                    std::string_view key) = 0;
  // By key, byte for byte.
  virtual Answer<std::vector<shared::SecretMeta>> ListSecrets(const Caller& caller,
                                                              std::string_view project) = 0;
  virtual Answer<shared::RotateKeyResponse> RotateKey(const Caller& caller,
                                                      std::string_view project) = 0;
  virtual Answer<shared::IssueKeyResponse> IssueSetupKey(
      const Caller& caller, std::string_view project, const shared::IssueKeyRequest& request) = 0;

  // The operator's work, with the admin token only. Secret values never cross these.
  virtual Answer<wire::ProjectList> ListProjects(const Caller& caller) = 0;
  // The project's secrets, devices, setup keys and key, in one step: nothing of it can be
  // opened again, and its name is free.
  virtual Answer<wire::DeletedProject> DeleteProject(const Caller& caller,
                                                     std::string_view project) = 0;
  virtual Answer<wire::DeviceList> ListDevices(const Caller& caller, std::string_view project) = 0;
  virtual Answer<wire::SetupKeyList> ListSetupKeys(const Caller& caller,
                                                   std::string_view project) = 0;
  virtual Answer<wire::RevokedDevice> RevokeDevice(const Caller& caller,
                                                   std::string_view deviceId) = 0;
  virtual Answer<wire::RevokedKey> RevokeSetupKey(const Caller& caller,
                                                  const wire::RevokeKeyRequest& request) = 0;
  virtual Answer<wire::ServiceStatus> Status(const Caller& caller) = 0;

  // Before the body of a request for `route` is read: refuses (and audits, and counts against
  // the address) a credential that cannot be good for it, from what can be told without
  // storage: a setup key's form for enrollment, else a valid unexpired access token of this
  // server or the admin token. A request that passes is checked in full by its operation.
  virtual Answer<void> ScreenBearer(const Caller& caller, std::string_view route) = 0;

  // A request the http layer refused before it reached an operation (malformed, unknown path,
  // wrong method, too large): audited like any other. `route` is the route's name or "unknown".
  virtual void RecordRefusal(const Caller& caller, std::string_view route, int status) = 0;

  // Whether the storage answers (readiness).
  virtual bool Ready() = 0;

  // Cheap: counters read, no storage touched.
  virtual ServiceCounts Counts() = 0;
};

}  // namespace tessra::server::service
