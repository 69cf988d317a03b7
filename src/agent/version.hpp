// The agent's version, as `version` prints it and both roles report it.
#pragma once

namespace tarvek::agent {

inline constexpr const char* VERSION = "0.2.16";

}  // namespace tarvek::agent
