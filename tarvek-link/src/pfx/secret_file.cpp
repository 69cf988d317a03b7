#include "tarvek-link/src/pfx/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace tarvek::link {

Result<SecretBytes> read_secret_fd(int fd, std::size_t limit, bool& too_large) {
  too_large = false;
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  struct stat st {};
  std::size_t guess = 4096;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) guess = static_cast<std::size_t>(st.st_size) + 1;
  SecretBytes buf;
  buf.resize(std::min(guess, cap));
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) {
      if (have >= cap) break;
      // Grow by copying into a fresh buffer; the old one is wiped when it is replaced.
      SecretBytes bigger;
      bigger.resize(std::min(cap, have * 2));
      std::memcpy(bigger.data(), buf.data(), have);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  too_large = have > limit;
  buf.resize(have);  // shrinking keeps the allocation; the bytes past `have` were never written
  return buf;
}

Result<SecretBytes> read_secret_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error(errno));
  bool too_large = false;
  auto r = read_secret_fd(fd, std::numeric_limits<std::size_t>::max(), too_large);
  ::close(fd);
  return r;
}

}  // namespace tarvek::link
