/*
 * Makes, reads and fingerprints the root key file. CreateRootKeyFile draws kKeyBytes random bytes
 * and writes them through a descriptor opened with O_EXCL and O_NOFOLLOW. It then syncs the file
 * and its folder, and removes the file if any write step fails. ReadRootKeyFile first compares
 * real paths to refuse a key kept under the data folder. It then reads at most one byte past a
 * key's length to tell short, exact and long files apart. On every path the key bytes in local
 * buffers are wiped once they have been copied or rejected.
 */
#include "server/service/root_key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string_view>

#include <fmt/core.h>

#include "server/service/crypto.h"
#include "server/service/secure_bytes.h"
#include "shared/file_io.h"
#include "shared/system_error.h"
#include "shared/unique_fd.h"

namespace tessra::server::service {
namespace {

// The real path of `path`, resolving the longest part that exists: the rest is taken as written,
// since nothing beneath a missing folder can be a link.
std::filesystem::path RealPathOf(const std::string& path) {
  // When the path cannot be made absolute, only a lexical clean-up is done; otherwise
  // weakly_canonical resolves links in the part that exists, so a link anywhere in that part is
  // followed to its target.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::filesystem::path(path).lexically_normal();
  return std::filesystem::weakly_canonical(absolute, error).lexically_normal();
}

// std::mismatch walks both paths element by element. The inner path is inside when every element
// of the folder matched: /t/data against /t/data/key stops at the folder's end. Comparing elements
// rather than characters keeps /t/root-key out of /t/root. A path equal to the folder also counts
// as inside.
bool IsInside(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  auto folderEnd =
      std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end()).first;
  // A trailing separator shows as an empty last element of the folder.
  return folderEnd == folder.end() || (std::next(folderEnd) == folder.end() && folderEnd->empty());
}

}  // namespace

Result<void> CreateRootKeyFile(const std::string& path) {
  TRY_ASSIGN(std::string key, RandomBytes(kKeyBytes));
  // O_EXCL makes any existing name fail with EEXIST instead of being overwritten, and O_NOFOLLOW
  // refuses a link as the last component; 0600 is still subject to the process umask.
  shared::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    // errno is saved first, because Wipe and the formatting below may change it.
    int err = errno;
    Wipe(key.data(), key.size());
    if (err == EEXIST) {
      return Fail(fmt::format("{} exists already; a root key is never replaced", path));
    }
    return Fail(shared::SystemError("create", path, err));
  }
  auto written = shared::WriteAll(fd.get(), key);
  Wipe(key.data(), key.size());
  // Each step runs only when the one before it succeeded, so the first failure is the one
  // reported; Close is checked too, since a failed close can mean the bytes never reached the
  // file.
  auto synced = written ? Result<void>() : Result<void>(Fail(written.error()));
  if (synced && fsync(fd.get()) != 0) synced = Fail(shared::SystemError(errno));
  if (synced) synced = fd.Close();
  if (!synced) {
    // A partly written file would later be read as a short key, so it is removed rather than left
    // for the next start to trip over.
    unlink(path.c_str());
    return Wrap(fmt::format("write {}", path), std::move(synced).error());
  }
  // Syncing the parent folder makes the new directory entry durable, not just the file's contents.
  return shared::SyncDir(shared::ParentDir(path));
}

Result<SecretKey> ReadRootKeyFile(const std::string& path, const std::string& dataDir) {
  // An empty dataDir skips the check. Both sides go through RealPathOf, so a link into the folder
  // or a folder named data/../data/ is still caught.
  if (!dataDir.empty() && IsInside(RealPathOf(path), RealPathOf(dataDir))) {
    return Fail(fmt::format(
        "the root key file {} is inside the data folder {}; keep it elsewhere, so that a copy "
        "of the data does not carry its key",
        path, dataDir));
  }
  // Links are followed here; the real-path check above has already judged where they lead.
  shared::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) {
      return Fail(fmt::format(
          "root key file {} does not exist; without it the data cannot be read (a new key is "
          "made only by init)",
          path));
    }
    return Fail(shared::SystemError("open", path, err));
  }
  // One byte more than a key tells a long file from a good one without reading all of it.
  std::array<char, kKeyBytes + 1> buffer;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      Wipe(buffer.data(), buffer.size());
      return Fail(shared::SystemError("read", path, err));
    }
    // End of file ends the loop early, so filled is the file's size when it is at most kKeyBytes +
    // 1.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Only exactly kKeyBytes is accepted. A 31-byte file reports "holds 31". A 40-byte file stops
  // after 33 bytes and reports "more", since its real size was never read.
  auto key = filled == kKeyBytes
                 ? SecretKey::FromBytes(std::string_view(buffer.data(), kKeyBytes))
                 : Result<SecretKey>(Fail(fmt::format(
                       "root key file {} must hold exactly {} bytes, but it holds {}", path,
                       kKeyBytes, filled > kKeyBytes ? "more" : std::to_string(filled))));
  Wipe(buffer.data(), buffer.size());
  return key;
}

// The id is an HMAC of a fixed label under the key, so it depends on every key byte but does not
// reveal them. Its first 9 bytes encode to 12 base64url characters.
std::string RootKeyId(const SecretKey& key) {
  std::string mac = Hmac(key.view(), "tessra root key id");
  return EncodeBase64Url(std::string_view(mac).substr(0, 9));
}

}  // namespace tessra::server::service
