// Any bytes as a response body: ParseJson returns a document or an error, and every record
// decoder either fills its record or fails leaving it untouched. A decoded record is written
// back by its encoder as JSON that reads as the same record. A parse failure names an offset
// within the body and quotes none of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// The body can hold a token or a secret: a failure is one of the fixed forms, with an offset
// that lies within the body or just past its end.
void CheckFailure(std::string_view body, const std::string& message) {
  constexpr std::string_view kSyntax = "invalid JSON at byte offset ";
  if (message == "invalid character at the start of JSON text: byte order mark" ||
      message == "JSON nested deeper than 1000 levels") {
    return;
  }
  if (!message.starts_with(kSyntax)) Die("ParseJson", "unexpected failure text", message);
  char* end = nullptr;
  const unsigned long long offset = std::strtoull(message.c_str() + kSyntax.size(), &end, 10);
  if (end == message.c_str() + kSyntax.size() || std::strncmp(end, ": ", 2) != 0) {
    Die("ParseJson", "failure without an offset", message);
  }
  if (offset > body.size()) Die("ParseJson", "offset past the end of the body", message);
  constexpr std::string_view kReasons[] = {
      "unexpected end of input", "unterminated string", "unescaped control character in string",
      "invalid UTF-8 in string", "invalid escape in string", "invalid number", "invalid literal",
      "unexpected token", "data after the JSON value", "number out of range", "syntax error"};
  if (std::find(std::begin(kReasons), std::end(kReasons), std::string_view(end + 2)) ==
      std::end(kReasons)) {
    Die("ParseJson", "failure reason is not one of ours", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto document = ParseJson(body);
  if (!document) {
    CheckFailure(body, document.error().message());
    return 0;
  }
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
