/*
 * Builds the installer's locations for this machine, or the same set moved below another root by
 * passing each absolute path through system_path.
 */
#include "tarvek-station/src/install/settings.hpp"

#include "tarvek-station/src/install/downloads.hpp"

namespace tarvek::station {

std::filesystem::path SetupSettings::system_path(const std::filesystem::path& absolute) const {
  // Joining an absolute path would discard system_root, so its root is dropped first: "/etc/ssh"
  // below "/tmp/t" becomes "/tmp/t/etc/ssh".
  return system_root / absolute.relative_path();
}

SetupSettings default_setup_settings() {
  SetupSettings s;
  s.tunnel_dir = std::filesystem::path(TUNNEL_DIR);
  s.tunnel_sha256 = std::string(TUNNEL_PROGRAM_SHA256);
  return s;
}

SetupSettings setup_settings_below(const std::filesystem::path& system_root) {
  SetupSettings s = default_setup_settings();
  // Set before the moves below, because system_path reads it.
  s.system_root = system_root;
  s.default_root = s.system_path(s.default_root);
  s.tunnel_dir = s.system_path(s.tunnel_dir);
  s.unit_dir = s.system_path(s.unit_dir);
  s.ssh_dir = s.system_path(s.ssh_dir);
  s.authorized_keys = s.system_path(s.authorized_keys);
  return s;
}

}  // namespace tarvek::station
