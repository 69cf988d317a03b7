// Where setup puts things on this machine and how long it waits: every fixed location and wait
// of the installer in one record, so that a test can move all of them below a folder of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvek::station {

struct SetupTiming {
  // Between two looks at a service that has not reached the wanted state yet, and how many.
  std::chrono::milliseconds service_poll{500};
  unsigned service_polls = 60;
};

struct SetupSettings {
  // The install root when none is given.
  std::filesystem::path default_root = "/opt/TarvekStation";
  // The maintenance tunnel's program, identity and config.json.
  std::filesystem::path tunnel_dir = "/var/lib/tarvek/MaintenanceTunnel";
  // The service manager's unit folder.
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // The folder that absolute paths inside system files (an sshd "Include") are read below.
  std::filesystem::path system_root = "/";
  // The OpenSSH server's configuration folder (sshd_config in it) and the administrators' keys.
  std::filesystem::path ssh_dir = "/etc/ssh";
  std::filesystem::path authorized_keys = "/root/.ssh/authorized_keys";
  // The driver installer of the component store.
  std::string driver_tool = "pnputil";
  // The SHA-256 of the maintenance tunnel program to download and expect.
  std::string tunnel_sha256;
  SetupTiming timing;

  std::filesystem::path sshd_config() const { return ssh_dir / "sshd_config"; }
  // An absolute path named inside a system file, as it lies below system_root.
  std::filesystem::path system_path(const std::filesystem::path& absolute) const;
};

// This machine's locations.
SetupSettings default_setup_settings();
// The same with every fixed location moved below `system_root`.
SetupSettings setup_settings_below(const std::filesystem::path& system_root);

}  // namespace tarvek::station
