#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <vector>

#include "common/text.h"

namespace vrx {

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > INT_MAX || RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return Fail(Error(code == 0 ? "no randomness available" : text.data()));
  }
  return HexEncode(raw);
}

}  // namespace vrx
