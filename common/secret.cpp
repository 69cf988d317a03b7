#include "common/secret.hpp"

#include <cstring>

namespace tarvek {

void secure_wipe(void* p, std::size_t n) {
  // explicit_bzero is not removed by the optimiser even when the buffer dies right after.
  ::explicit_bzero(p, n);
}

}  // namespace tarvek
