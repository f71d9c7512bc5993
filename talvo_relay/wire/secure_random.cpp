/*
 * Fills the caller's span through getrandom, looping over short reads and signal interruptions.
 */
#include "talvo_relay/wire/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace talvo_relay {

void secureRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal stopped the call before any byte came; done is unchanged.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace talvo_relay
