/*
 * Sets up the SSH server's listening address and adds operator keys to the administrators' key
 * file. setup_openssh gathers the ListenAddress lines through all included files before it writes,
 * so a configuration it refuses stays as it was. install_operator_key checks the key's form,
 * appends it once, locks the file and reads it back. Each stops at the first failure and leaves in
 * place what was already done.
 */
#include "tarvek-station/src/install/openssh.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text.hpp"
#include "platform/file_handle.hpp"
#include "platform/fs.hpp"
#include "platform/json_file.hpp"
#include "tarvek-station/src/install/console.hpp"
#include "tarvek-station/src/install/identity/base64.hpp"
#include "tarvek-station/src/install/lines.hpp"
#include "tarvek-station/src/install/locks.hpp"

namespace tarvek::station {

namespace fs = std::filesystem;

namespace {

// The server's own limit for Include lines inside included files.
constexpr int MAX_INCLUDE_DEPTH = 16;

// Copies the text before the temporary from lossy_utf8 goes away, so the result does not point
// into it.
std::string trimmed_text(std::string_view s) { return std::string(trim_white_space(lossy_utf8(s))); }

// The arguments of a configuration line after its keyword: words apart at white space, a word
// in double quotes may hold spaces.
std::vector<std::string> line_arguments(std::string_view rest) {
  // From ` a.conf "b c.conf"` this makes the two words `a.conf` and `b c.conf`. A quote that is
  // never closed runs to the end of the line, and an empty pair of quotes adds no word.
  std::vector<std::string> words;
  std::size_t k = 0;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (k < rest.size() && (space(rest[k]) || rest[k] == '=')) ++k;
  while (k < rest.size()) {
    std::string word;
    if (rest[k] == '"') {
      const auto end = rest.find('"', k + 1);
      word = std::string(rest.substr(k + 1, end == std::string_view::npos ? std::string_view::npos : end - k - 1));
      k = end == std::string_view::npos ? rest.size() : end + 1;
    } else {
      while (k < rest.size() && !space(rest[k])) word += rest[k++];
    }
    if (!word.empty()) words.push_back(std::move(word));
    while (k < rest.size() && space(rest[k])) ++k;
  }
  return words;
}

Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read " + path_text(path)));
  return std::move(*bytes);
}

// Recurses at the Include line itself, so the lines of an included file land in `out` between
// those before and after it. On failure `out` may be partly filled; listen_address_lines then
// drops it.
Result<void> collect_listen_lines(const SetupSettings& s, const fs::path& file, int depth,
                                  std::vector<std::string>& out) {
  TRY(std::string text, read_text(file));
  Lines lines(text);
  while (auto line = lines.next()) {
    std::string_view t = trim_white_space(*line);
    if (is_listen_address_line(t)) {
      out.emplace_back(t);
      continue;
    }
    if (!starts_with_keyword(t, "Include")) continue;
    // The main file has depth 0, so a file at depth 16 is still read but may not include another.
    // This also ends the recursion when a file includes itself.
    if (depth >= MAX_INCLUDE_DEPTH) return fail("sshd_config: Include nested too deeply in " + path_text(file));
    // "Include" has seven letters; line_arguments skips the white space or "=" that follows.
    for (const auto& arg : line_arguments(t.substr(7))) {
      // Relative names are taken in the server's configuration folder.
      fs::path pattern = fs::path(arg).is_absolute() ? s.system_path(arg) : s.ssh_dir / arg;
      glob_t g{};
      // Without flags glob sorts its matches, so the files are read in name order.
      const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
      std::vector<fs::path> matches;
      if (rc == 0) {
        for (std::size_t k = 0; k < g.gl_pathc; ++k) matches.emplace_back(g.gl_pathv[k]);
      }
      ::globfree(&g);
      // A pattern without a match adds nothing and is no error, as with a drop-in folder that is
      // still empty.
      if (rc != 0 && rc != GLOB_NOMATCH) return fail("sshd_config: cannot expand Include " + quoted_input(arg));
      for (const auto& m : matches) TRY_VOID(collect_listen_lines(s, m, depth + 1, out));
    }
  }
  return {};
}

std::string quoted_list(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += ", ";
    // JSON encoding puts each line in quotes and escapes what is inside, so the list stays
    // readable within an error message.
    out += json::to_compact(json::Json(lossy_utf8(lines[k])));
  }
  out += "]";
  return out;
}

// Replaces the file's content through a temporary file beside it that gets the old file's
// owner and mode, flushed and renamed over it.
Result<void> replace_keeping_owner(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // Resolves links first, so that the rename replaces the file a link points to and not the link
  // itself. If that fails, the path is used as given.
  fs::path target = fs::weakly_canonical(path, ec);
  if (ec) target = path;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(platform::os_error(errno).context("write " + path_text(target)));
  // The mask 07777 keeps the permission bits, with set-user-ID, set-group-ID and sticky, and drops
  // the file type that st_mode also holds.
  return platform::write_file_replacing(target, temp_path_for(target), st.st_mode & 07777,
                                        std::pair<unsigned, unsigned>(st.st_uid, st.st_gid),
                                        [&](platform::FileHandle& f) -> Result<void> {
                                          auto r = f.write_all(bytes.data(), bytes.size());
                                          if (!r) return fail(std::move(r.error()).context("write " + path_text(target)));
                                          return {};
                                        });
}

// Compares the whole word with its letter case, so a line that starts with options is refused at
// its first word.
bool is_key_type(std::string_view t) {
  static constexpr std::string_view TYPES[] = {
      "ssh-ed25519",         "ssh-rsa",
      "ssh-dss",             "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
      "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
  };
  for (auto k : TYPES) {
    if (t == k) return true;
  }
  return false;
}

Result<std::string> read_if_present(const fs::path& path) {
  std::error_code ec;
  // Looks at the path itself and not through a link, so a link with a missing target goes on to
  // read_text instead of counting as an empty file. A missing file may show in the status or in
  // the error code; both give empty text.
  const auto st = fs::symlink_status(path, ec);
  if (!ec && !fs::exists(st)) return std::string();
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(platform::os_error(ec.value()).context("read " + path_text(path)));
  }
  if (ec) return std::string();
  return read_text(path);
}

// Compares whole trimmed lines, so the same key with another comment counts as a different line.
bool holds_key(std::string_view text, std::string_view key) {
  Lines lines(text);
  while (auto line = lines.next()) {
    if (trim_white_space(*line) == key) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> listen_address_lines(const SetupSettings& settings) {
  std::vector<std::string> out;
  TRY_VOID(collect_listen_lines(settings, settings.sshd_config(), 0, out));
  return out;
}

Result<InstallStep> setup_openssh(ServiceControl& sc, platform::CommandRunner& runner, const SetupSettings& settings) {
  TRY(std::string loaded, sc.manager.load_state(SSH_SERVICE));
  // Only "not-found" leads to an installation; any other load state goes on with the server that
  // is there.
  if (loaded == "not-found") {
    TRY(platform::CommandOutput out, runner.run("apt-get", {"install", "-y", "openssh-server"}, {}));
    if (!out.status.success()) {
      // apt-get gives its reasons on standard error.
      std::string said = trimmed_text(out.out);
      const std::string err = trimmed_text(out.err);
      if (!said.empty() && !err.empty()) said += "\n";
      said += err;
      return fail("installing OpenSSH Server failed: " + said);
    }
  }
  const fs::path config = settings.sshd_config();
  std::error_code ec;
  // When the file is missing, the service is started first; if there is still no file after that,
  // read_text below fails.
  if (!fs::exists(config, ec)) TRY_VOID(start_service_and_wait(sc, SSH_SERVICE, false));

  TRY(std::string text, read_text(config));
  TRY(std::vector<std::string> listen, listen_address_lines(settings));
  bool changed = false;
  if (!listen.empty()) {
    for (const auto& l : listen) {
      // One other address is enough to refuse, even beside the wanted line, because the server
      // listens on all of them. The match is exact, so other letter case or a port after the
      // address is refused too.
      if (l != LOCAL_LISTEN_LINE) {
        return fail("sshd_config already listens elsewhere (" + quoted_list(listen) + "); left unchanged");
      }
    }
  } else {
    // The line goes to the top because sshd applies what follows a Match line only to matching
    // connections and does not allow ListenAddress there. At the end of the file it could fall
    // into such a block.
    std::string updated(LOCAL_LISTEN_LINE);
    updated += '\n';
    updated += text;
    TRY_VOID(replace_keeping_owner(config, updated));
    changed = true;
  }
  TRY_VOID(sc.manager.request_enable(SSH_SERVICE));
  // A running server keeps its old addresses until it is started again, so it is restarted when
  // the line was just added.
  TRY_VOID(start_service_and_wait(sc, SSH_SERVICE, changed));
  InstallStep step = json::Json::object();
  step["step"] = "openssh";
  step["listen"] = "127.0.0.1";
  step["changed"] = changed;
  return step;
}

bool is_openssh_public_key(std::string_view key) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses control characters, line breaks among them; a tab passes because it may separate the
    // parts.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  const auto type_end = key.find_first_of(" \t");
  if (type_end == std::string_view::npos) return false;
  const std::string_view type = key.substr(0, type_end);
  if (!is_key_type(type)) return false;
  std::size_t k = type_end;
  while (k < key.size() && space(key[k])) ++k;
  const auto data_end = key.find_first_of(" \t", k);
  const std::string_view data = key.substr(k, data_end == std::string_view::npos ? std::string_view::npos : data_end - k);
  auto blob = decode_base64(data);
  // The decoded key begins with a four-byte big-endian length and then the type name. For
  // "ssh-ed25519" the length is 11, so at least 15 bytes must be there before they are read. The
  // key material after the name is not examined.
  if (!blob || blob->size() < 4 + type.size()) return false;
  const std::size_t len = (std::size_t{(*blob)[0]} << 24) | (std::size_t{(*blob)[1]} << 16) |
                          (std::size_t{(*blob)[2]} << 8) | std::size_t{(*blob)[3]};
  if (len != type.size()) return false;
  return std::string_view(reinterpret_cast<const char*>(blob->data()) + 4, len) == type;
}

Result<InstallStep> install_operator_key(const SetupSettings& settings, std::string_view line) {
  const std::string_view key = trim_white_space(line);
  // Stricter than is_openssh_public_key alone: a line with only tabs between its parts is refused.
  if (key.empty() || key.find('\n') != std::string_view::npos || key.find(' ') == std::string_view::npos ||
      !is_openssh_public_key(key)) {
    return fail("the operator key must be one OpenSSH public key line");
  }
  const fs::path& file = settings.authorized_keys;
  // Done before any write, so a path that cannot go into the returned step fails with the file
  // untouched.
  TRY(std::string file_text, path_unicode_text(file));
  TRY(std::string before, read_if_present(file));
  std::string action = "verified";
  if (!holds_key(before, key)) {
    action = "appended";
    TRY_VOID(create_private_dir(file.parent_path()));
    std::string piece;
    // Ends an unfinished last line first, or the new key would run on from it and both would be
    // unreadable.
    if (!before.empty() && !before.ends_with('\n')) piece += '\n';
    piece += key;
    piece += '\n';
    // O_APPEND puts the new bytes after the keys already there, and O_NOFOLLOW refuses a link in
    // the file's place. The mode counts only when the file is created.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(platform::os_error(errno).context("write " + path_text(file)));
    std::size_t done = 0;
    int err = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`; a call broken off by
    // a signal is repeated.
    while (done < piece.size()) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // Closes the descriptor after a failure too, and keeps the first error rather than the one
    // from close.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return fail(platform::os_error(err).context("write " + path_text(file)));
  }
  // Also runs when the key was already there, so owner and mode are set again on every successful
  // run.
  TRY_VOID(restrict_acl(file, FILE_LOCK));
  TRY(std::string after, read_text(file));
  if (!holds_key(after, key)) return fail("administrator key readback failed");
  InstallStep step = json::Json::object();
  step["step"] = "authorized_key";
  step["file"] = file_text;
  step["action"] = action;
  step["acl"] = std::string(LOCK_REPORT);
  return step;
}

}  // namespace tarvek::station
