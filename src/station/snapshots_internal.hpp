// Pieces of the state documents that their tests reach.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tarvek::station {

// (resident bytes, private bytes) from the text of /proc/self/status: VmRSS and RssAnon + VmSwap.
std::optional<std::pair<std::uint64_t, std::uint64_t>> memory_from_proc_status(std::string_view text);

}  // namespace tarvek::station
