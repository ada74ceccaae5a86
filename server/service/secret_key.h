// 32 bytes of key material kept where it cannot leak by the usual routes: in pages marked
// MADV_DONTDUMP (left out of core dumps) and locked in memory (never written to swap), wiped
// before the slot is reused.
//
// When the system refuses to lock (RLIMIT_MEMLOCK too small, no CAP_IPC_LOCK), keys are still
// kept out of dumps and wiped, but may reach swap; KeyMemoryLocked() then says false so that
// the server can warn at start.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::service {

inline constexpr std::size_t kKeyBytes = 32;

class SecretKey {
 public:
  // A key with the given bytes, which must be exactly kKeyBytes long.
  static Result<SecretKey> FromBytes(std::string_view bytes);
  // A fresh random key.
  static Result<SecretKey> Random();

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  // Another key with the same bytes, in a slot of its own.
  Result<SecretKey> Copy() const;

  std::span<const unsigned char, kKeyBytes> bytes() const {
    return std::span<const unsigned char, kKeyBytes>(slot_, kKeyBytes);
  }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(slot_), kKeyBytes);
  }

 private:
  explicit SecretKey(unsigned char* slot) : slot_(slot) {}
  unsigned char* slot_ = nullptr;  // null only after a move
};

// False once the system refused to lock a page of key material.
bool KeyMemoryLocked();

}  // namespace tessra::server::service
