#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "relay/server.h"

namespace vrx::test {

/// An API server's whole pipeline over a relay "relay001" (mesh "mesh-alpha") that nothing
/// starts: requests go in and responses come out without a socket.
class PipelineHarness {
 public:
  using HeaderList = std::vector<std::pair<std::string, std::string>>;

  explicit PipelineHarness(const std::string& token,
                           std::map<std::string, std::string> roleCredentials = {});

  api::Response Serve(const std::string& method, const std::string& path,
                      const HeaderList& headers = {}, const std::string& rawQuery = "",
                      const std::string& remoteAddr = "127.0.0.1:5555") const;

  relay::Server& Relay() { return *relay_; }
  api::Server& API() { return *api_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<relay::Server> relay_;
  std::unique_ptr<api::Server> api_;
};

}  // namespace vrx::test
