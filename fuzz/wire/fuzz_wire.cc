// Any bytes as a response body: ParseJson returns a document or an error, and every record
// decoder either fills its record or fails leaving it untouched. A decoded record is written
// back by its encoder as JSON that reads as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json_codec.h"
#include "shared/wire.h"

namespace {

using namespace tessra::shared;

[[noreturn]] void Die(const char* record, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n%s\n", record, what, detail.c_str());
  std::abort();
}

template <typename Record>
void Check(const nlohmann::json& document, const char* name) {
  Record record;
  if (!Decode(document, record)) {
    // The encoder stands in for equality: the records have no comparison of their own.
    if (Encode(record) != Encode(Record{})) Die(name, "failed decode changed the record", "");
    return;
  }
  const std::string written = Encode(record);
  auto reread = ParseJson(written);
  if (!reread) {
    Die(name, "written record does not parse", written + "\n" + reread.error().message());
  }
  Record again;
  if (auto decoded = Decode(*reread, again); !decoded) {
    Die(name, "written record does not decode", written + "\n" + decoded.error().message());
  }
  if (Encode(again) != written) Die(name, "written record reads back different", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  Check<EnrollRequest>(*document, "EnrollRequest");
  Check<EnrollResponse>(*document, "EnrollResponse");
  Check<TokenResponse>(*document, "TokenResponse");
  Check<SecretEntry>(*document, "SecretEntry");
  Check<SecretMeta>(*document, "SecretMeta");
  Check<SetSecretRequest>(*document, "SetSecretRequest");
  Check<CreateProjectRequest>(*document, "CreateProjectRequest");
  Check<CreateProjectResponse>(*document, "CreateProjectResponse");
  Check<RotateKeyResponse>(*document, "RotateKeyResponse");
  Check<IssueKeyRequest>(*document, "IssueKeyRequest");
  Check<IssueKeyResponse>(*document, "IssueKeyResponse");
  Check<ErrorResponse>(*document, "ErrorResponse");
  Check<std::vector<SecretMeta>>(*document, "list of SecretMeta");
  return 0;
}
