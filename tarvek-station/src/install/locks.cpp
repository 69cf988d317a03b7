#include "tarvek-station/src/install/locks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "platform/fs.hpp"

namespace tarvek::station {

Result<void> restrict_acl(const std::filesystem::path& path, std::string_view permission) {
  mode_t mode;
  if (permission == FOLDER_LOCK) {
    mode = 0700;
  } else if (permission == FILE_LOCK) {
    mode = 0600;
  } else {
    return fail("unknown permission text \"" + std::string(permission) + "\"");
  }
  // Through a descriptor, so that owner and mode land on the object that was opened and a link
  // planted in its place is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(platform::os_error(errno).context("lock " + path_text(path)));
  int err = 0;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, mode) != 0) err = errno;
  ::close(fd);
  if (err != 0) return fail(platform::os_error(err).context("lock " + path_text(path)));
  return {};
}

Result<void> create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(platform::os_error(ec.value()).context("create " + path_text(path)));
  return restrict_acl(path, FOLDER_LOCK);
}

}  // namespace tarvek::station
