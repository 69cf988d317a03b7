#include "platform/private_file.hpp"

#include <cerrno>
#include <system_error>

#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "platform/json_file.hpp"

namespace tarvek::platform {

Result<void> write_private_file(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_filename()) return fail("destination has no parent directory");
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  // A temporary file left by an earlier run would keep its mode (or be a link): it goes first.
  const std::filesystem::path tmp = temp_path_for(target);
  std::error_code gone;
  std::filesystem::remove(tmp, gone);
  return write_file_replacing(target, tmp, PRIVATE_FILE_MODE, std::pair{0u, 0u},
                              [&](FileHandle& file) -> Result<void> {
                                std::string_view rest = bytes;
                                while (!rest.empty()) {
                                  TRY(std::size_t n, file.write_some(rest.data(), rest.size()));
                                  if (n == 0) return fail(os_error(EIO));
                                  rest.remove_prefix(n);
                                }
                                return {};
                              });
}

Result<void> write_private_json(const std::filesystem::path& target, const json::Json& value) {
  return write_private_file(target, json::to_pretty(value));
}

}  // namespace tarvek::platform
