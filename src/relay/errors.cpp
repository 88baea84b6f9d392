#include "relay/errors.h"

#include <string>

namespace vrx::relay {

namespace {

class Category final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "relay"; }
  [[nodiscard]] std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::MaxNodesReached:
        return "relay: maximum connected nodes reached";
      case Errc::NodeAlreadyExists:
        return "relay: node already connected";
      case Errc::NodeNotFound:
        return "relay: node not found";
    }
    return "relay: unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category category;
  return category;
}

const Error ErrMaxNodesReached = Error::FromCode(Errc::MaxNodesReached);
const Error ErrNodeAlreadyExists = Error::FromCode(Errc::NodeAlreadyExists);
const Error ErrNodeNotFound = Error::FromCode(Errc::NodeNotFound);

}  // namespace vrx::relay
