/*
 * Opens a document, refuses it by its reported size, then reads it into wiping memory under the
 * same limit, so that both refusals give one message.
 */
#include "tarvek-link/src/pfx/secret_file.hpp"

#include "platform/file_handle.hpp"

namespace tarvek::link {

Result<SecretBytes> read_secret_file(const std::filesystem::path& path, std::size_t limit) {
  TRY(platform::FileHandle file, platform::FileHandle::open_document(path));
  TRY(std::uint64_t size, file.size());
  if (size > limit) return fail("identity file too large");
  bool too_large = false;
  TRY(SecretBytes bytes, file.read_secret(limit, too_large));
  if (too_large) return fail("identity file too large");
  return bytes;
}

}  // namespace tarvek::link
