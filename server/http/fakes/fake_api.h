// A stand-in for the service in the http layer's tests: canned answers, every call recorded, and
// a gate at which the operations wait while a test holds it closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/service/service.h"

namespace tessra::server::http::fakes {

struct ApiCall {
  std::string operation;  // "get-secret", ..., or "refused" for RecordRefusal
  std::string project;
  std::string key;
  std::string detail;  // the request's field (a value, a name, a role), or the refused route
  std::string bearer;
  std::string address;
  int status = 0;  // RecordRefusal only
};

// Answers: ScreenBearer refuses the bearer "screened-out" with 401; IssueToken refuses an empty
// bearer with 401 and the bearer "locked" with 429 (retry
// after 30 s); GetSecret refuses the key "missing" with 404; CreateProject refuses "taken" with
// 409; everything else succeeds with values derived from the request.
class FakeApi : public service::Api {
 public:
  std::vector<ApiCall> Calls();
  // Waits until `count` calls have begun; false after `timeout`.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // `reads`: reads wait at the gate too.
  void CloseGate(bool reads = false);
  void OpenGate();
  void SetReady(bool ready);
  void SetCounts(service::ServiceCounts counts);
  // How many reads each call of GetSecrets carried, in call order.
  std::vector<size_t> ReadBatches();

  service::Answer<shared::CreateProjectResponse> CreateProject(
      const service::Caller& caller, const shared::CreateProjectRequest& request) override;
  service::Answer<shared::EnrollResponse> Enroll(const service::Caller& caller,
                                                 const shared::EnrollRequest& request) override;
  service::Answer<shared::TokenResponse> IssueToken(const service::Caller& caller) override;
  service::Answer<void> Revoke(const service::Caller& caller) override;
  service::Answer<shared::SecretEntry> GetSecret(const service::Caller& caller,
                                                 std::string_view project,
                                                 std::string_view key) override;
  std::vector<service::Answer<shared::SecretEntry>> GetSecrets(
      std::span<const service::SecretRead> reads) override;
  service::Answer<void> PutSecret(const service::Caller& caller, std::string_view project,
                                  std::string_view key,
                                  const shared::SetSecretRequest& request) override;
  service::Answer<void> DeleteSecret(const service::Caller& caller, std::string_view project,
                                     std::string_view key) override;
  service::Answer<std::vector<shared::SecretMeta>> ListSecrets(const service::Caller& caller,
                                                               std::string_view project) override;
  service::Answer<shared::RotateKeyResponse> RotateKey(const service::Caller& caller,
                                                       std::string_view project) override;
  service::Answer<shared::IssueKeyResponse> IssueSetupKey(
      const service::Caller& caller, std::string_view project,
      const shared::IssueKeyRequest& request) override;
  service::Answer<void> ScreenBearer(const service::Caller& caller,
                                     std::string_view route) override;
  service::Answer<wire::ProjectList> ListProjects(const service::Caller& caller) override;
  service::Answer<wire::DeletedProject> DeleteProject(const service::Caller& caller,
                                                      std::string_view project) override;
  service::Answer<wire::DeviceList> ListDevices(const service::Caller& caller,
                                                std::string_view project) override;
  service::Answer<wire::SetupKeyList> ListSetupKeys(const service::Caller& caller,
                                                    std::string_view project) override;
  service::Answer<wire::RevokedDevice> RevokeDevice(const service::Caller& caller,
                                                    std::string_view deviceId) override;
  service::Answer<wire::RevokedKey> RevokeSetupKey(const service::Caller& caller,
                                                   const wire::RevokeKeyRequest& request) override;
  service::Answer<wire::ServiceStatus> Status(const service::Caller& caller) override;
  void RecordRefusal(const service::Caller& caller, std::string_view route, int status) override;
  bool Ready() override;
  service::ServiceCounts Counts() override;

 private:
  void Record(ApiCall call);
  // Writes (and reads, when the gate holds them) record their call, then wait here while the
  // gate is closed.
  void PassGate(bool read = false);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ApiCall> calls_;
  bool gate_closed_ = false;
  bool gate_holds_reads_ = false;
  bool ready_ = true;
  service::ServiceCounts counts_;
  std::vector<size_t> read_batches_;
};

}  // namespace tessra::server::http::fakes
