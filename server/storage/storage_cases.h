// The behaviour every storage backend shares, as one table of cases. A backend's test file
// instantiates it with a factory that makes a fresh, empty storage for each case:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, StorageCases,
//                            ::testing::Values(Backend{"memory", [] { return ...; }}),
//                            BackendName);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "server/storage/storage.h"

namespace tessra::server::storage {

struct Backend {
  std::string name;  // what its Kind() says
  // A fresh, empty storage; whatever it needs (a folder, a server) lives as long as it does.
  std::function<std::shared_ptr<Storage>()> make;
};

// A quota for the cases that are not about quotas.
inline constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// The value of a result a test needs to go on; a failure ends the test with its message.
template <typename T>
T Must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info);

// Failures name an AddDevice's outcome.
void PrintTo(Admission admission, std::ostream* os);

class StorageCases : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;

  std::shared_ptr<Storage> storage_;
};

}  // namespace tessra::server::storage
