// The identity folder that an enrollment leaves behind:
//   identity.json         the identity in its PKCS#12 form; its presence means "enrolled"
//   site.pfx              the site's certificate file
//   maintenance-keys.txt  the operators' public keys, one a line
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tarvek::station {

inline constexpr std::string_view IDENTITY_FILE = "identity.json";
inline constexpr std::string_view PFX_FILE = "site.pfx";
inline constexpr std::string_view KEYS_FILE = "maintenance-keys.txt";

// {"siteId", "sha256", "expires", "identity", "pfx"}.
using EnrollmentSummary = json::Json;

// Writes the hub's answer into the (existing) identity folder and proves that the identity
// loads: site.pfx, then maintenance-keys.txt, then identity.json, so that the one sign of an
// enrollment comes last. A site id that the link would refuse is refused before identity.json.
Result<EnrollmentSummary> save_enrollment(const std::filesystem::path& identity_dir, const json::Json& answer);

}  // namespace tarvek::station
