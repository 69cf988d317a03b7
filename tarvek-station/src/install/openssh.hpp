// The OpenSSH server for maintenance logins: installed when missing, listening on the local
// machine only, started at boot; and the operators' public keys in root's authorized_keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/service_manager.hpp"
#include "tarvek-station/src/install/services.hpp"
#include "tarvek-station/src/install/settings.hpp"

namespace tarvek::station {

inline constexpr std::string_view SSH_SERVICE = "ssh";
inline constexpr std::string_view LOCAL_LISTEN_LINE = "ListenAddress 127.0.0.1";

// The trimmed "ListenAddress" lines of sshd_config and, where its "Include" lines stand, of the
// files they name (the server adds all of them up), in the order the server reads them.
Result<std::vector<std::string>> listen_address_lines(const SetupSettings& settings);

// Installs the server when the manager does not know it, makes sshd_config listen on
// 127.0.0.1 only (adding that line when no file has a ListenAddress line; refusing any other
// address), enables it and starts it (restarting it when the line was added).
// Returns {"step": "openssh", "listen": "127.0.0.1", "changed": line added}.
Result<InstallStep> setup_openssh(ServiceControl& sc, platform::CommandRunner& runner, const SetupSettings& settings);

// True for exactly one OpenSSH public key line: a key type, its Base64 key (which names the
// same type) and an optional comment; no options before the type.
bool is_openssh_public_key(std::string_view key);

// Adds one line of maintenance-keys.txt (trimmed) to the administrators' keys unless it is
// there. Returns {"step": "authorized_key", "file", "action": "appended"/"verified", "acl"}.
Result<InstallStep> install_operator_key(const SetupSettings& settings, std::string_view line);

}  // namespace tarvek::station
