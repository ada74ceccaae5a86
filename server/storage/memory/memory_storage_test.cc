/*
 * Runs the shared StorageCases suite against the in-memory backend, named "memory" so that
 * BackendName can label the generated tests; each call of the lambda builds a new MemoryStorage.
 */
#include "server/storage/memory/memory_storage.h"

#include <gtest/gtest.h>

#include <memory>

#include "server/storage/storage_cases.h"

namespace tessra::server::storage {
namespace {

INSTANTIATE_TEST_SUITE_P(Backends, StorageCases,
                         ::testing::Values(Backend{"memory",
                                                   [] {
                                                     return std::make_shared<
                                                         memory::MemoryStorage>();
                                                   }}),
                         BackendName);

}  // namespace
}  // namespace tessra::server::storage
