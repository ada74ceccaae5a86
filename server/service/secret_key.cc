#include "server/service/secret_key.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "server/service/secure_bytes.h"
#include "shared/system_error.h"

namespace tessra::server::service {
namespace {

// Keys are small and many (one per cached project), so they share pages: a chunk of pages is
// mapped, marked and locked at once and cut into slots.
constexpr std::size_t kChunkBytes = 64 * 1024;

std::atomic<bool> memoryLocked{true};

class SlotPool {
 public:
  Result<unsigned char*> Take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) TRY(grow());
    unsigned char* slot = free_.back();
    free_.pop_back();
    return slot;
  }

  void Give(unsigned char* slot) {
    Wipe(slot, kKeyBytes);
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

 private:
  Result<void> grow() {
    void* chunk =
        mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) return Fail(Error::Wrap("key memory", shared::SystemError(errno)));
    if (madvise(chunk, kChunkBytes, MADV_DONTDUMP) != 0) {
      int err = errno;
      munmap(chunk, kChunkBytes);
      return Fail(Error::Wrap("key memory: madvise", shared::SystemError(err)));
    }
    if (mlock(chunk, kChunkBytes) != 0) memoryLocked = false;
    // Chunks are never unmapped: the pool only grows to the most keys held at once.
    auto* bytes = static_cast<unsigned char*>(chunk);
    for (std::size_t at = 0; at + kKeyBytes <= kChunkBytes; at += kKeyBytes) {
      free_.push_back(bytes + at);
    }
    return {};
  }

  std::mutex mutex_;
  std::vector<unsigned char*> free_;
};

SlotPool& Pool() {
  static SlotPool* pool = new SlotPool;  // never destroyed: keys may outlive static destruction
  return *pool;
}

}  // namespace

Result<SecretKey> SecretKey::FromBytes(std::string_view bytes) {
  if (bytes.size() != kKeyBytes) {
    return Fail(fmt::format("a key must be {} bytes long, not {}", kKeyBytes, bytes.size()));
  }
  TRY_ASSIGN(unsigned char* slot, Pool().Take());
  std::memcpy(slot, bytes.data(), kKeyBytes);
  return SecretKey(slot);
}

Result<SecretKey> SecretKey::Random() {
  TRY_ASSIGN(unsigned char* slot, Pool().Take());
  SecretKey key(slot);
  TRY(FillRandom(std::span(slot, kKeyBytes)));
  return key;
}

Result<SecretKey> SecretKey::Copy() const { return FromBytes(view()); }

SecretKey::SecretKey(SecretKey&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    if (slot_ != nullptr) Pool().Give(slot_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

SecretKey::~SecretKey() {
  if (slot_ != nullptr) Pool().Give(slot_);
}

bool KeyMemoryLocked() { return memoryLocked; }

}  // namespace tessra::server::service
