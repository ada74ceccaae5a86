// The service over a storage that may be away when the server starts (a database server that is
// not up yet): the server listens at once, answers 503 to every request and "not ready" to the
// readiness probe, and opens the service (key record made or checked) on the first request that
// finds the storage answering. Never a wrong answer meanwhile: nothing is served without the key
// record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/service/secrets_service.h"

namespace tessra::server::service {

class ServiceWhenReady final : public Api {
 public:
  // `storage` and `audit` must outlive it. Failures to open go to `options.onError`, once per
  // distinct failure.
  ServiceWhenReady(storage::Storage& storage, SecretKey rootKey, AuditLog& audit,
                   ServiceOptions options);

  Answer<shared::CreateProjectResponse> CreateProject(
      const Caller& caller, const shared::CreateProjectRequest& request) override;
  Answer<shared::EnrollResponse> Enroll(const Caller& caller,
                                        const shared::EnrollRequest& request) override;
  Answer<shared::TokenResponse> IssueToken(const Caller& caller) override;
  Answer<void> Revoke(const Caller& caller) override;
  Answer<shared::SecretEntry> GetSecret(const Caller& caller, std::string_view project,
                                        std::string_view key) override;
  std::vector<Answer<shared::SecretEntry>> GetSecrets(std::span<const SecretRead> reads) override;
  Answer<void> PutSecret(const Caller& caller, std::string_view project, std::string_view key,
                         const shared::SetSecretRequest& request) override;
  Answer<void> DeleteSecret(const Caller& caller, std::string_view project,
                            std::string_view key) override;
  Answer<std::vector<shared::SecretMeta>> ListSecrets(const Caller& caller,
                                                      std::string_view project) override;
  Answer<shared::RotateKeyResponse> RotateKey(const Caller& caller,
                                              std::string_view project) override;
  Answer<shared::IssueKeyResponse> IssueSetupKey(const Caller& caller, std::string_view project,
                                                 const shared::IssueKeyRequest& request) override;
  Answer<wire::ProjectList> ListProjects(const Caller& caller) override;
  Answer<wire::DeletedProject> DeleteProject(const Caller& caller,
                                             std::string_view project) override;
  Answer<wire::DeviceList> ListDevices(const Caller& caller, std::string_view project) override;
  Answer<wire::SetupKeyList> ListSetupKeys(const Caller& caller,
                                           std::string_view project) override;
  Answer<wire::RevokedDevice> RevokeDevice(const Caller& caller,
                                           std::string_view deviceId) override;
  Answer<wire::RevokedKey> RevokeSetupKey(const Caller& caller,
                                          const wire::RevokeKeyRequest& request) override;
  Answer<wire::ServiceStatus> Status(const Caller& caller) override;
  Answer<void> ScreenBearer(const Caller& caller, std::string_view route) override;
  void RecordRefusal(const Caller& caller, std::string_view route, int status) override;
  bool Ready() override;
  ServiceCounts Counts() override;

 private:
  // The opened service, or null while the storage still does not answer. Tries to open it at
  // most once a second; callers never wait for another caller's attempt.
  Api* opened();
  // The refusal while the service is not open, with its audit line.
  std::unexpected<Refusal> notYet(const Caller& caller, std::string_view action,
                                  std::string_view project, std::string_view secret = {});

  storage::Storage& storage_;
  const SecretKey rootKey_;
  AuditLog& audit_;
  const ServiceOptions options_;

  std::atomic<Api*> api_{nullptr};
  std::mutex opening_;
  std::unique_ptr<Api> service_;  // guarded by opening_ until api_ is set
  std::chrono::system_clock::time_point nextAttempt_;  // by options_.clock
  std::string lastFailure_;
  std::atomic<std::uint64_t> notYetAnswered_{0};  // 503s while the storage was away
};

}  // namespace tessra::server::service
