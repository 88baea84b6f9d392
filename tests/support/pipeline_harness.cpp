#include "support/pipeline_harness.h"

namespace vrx::test {

PipelineHarness::PipelineHarness(const std::string& token,
                                 std::map<std::string, std::string> roleCredentials) {
  relay_ = *relay::NewServer(
      io_.get_executor(),
      relay::ServerConfig{.NodeID = "relay001", .Name = "VRX-Relay", .MeshID = "mesh-alpha"});
  api_ = api::NewServer(io_.get_executor(),
                        api::ServerConfig{.ListenAddr = "127.0.0.1:0",
                                          .Token = token,
                                          .RelayServer = relay_,
                                          .CertFile = "/nonexistent/cert.pem",
                                          .KeyFile = "/nonexistent/key.pem",
                                          .RoleCredentials = std::move(roleCredentials)});
}

api::Response PipelineHarness::Serve(const std::string& method, const std::string& path,
                                     const HeaderList& headers, const std::string& rawQuery,
                                     const std::string& remoteAddr) const {
  api::Request req;
  req.Method = method;
  req.Path = path;
  req.RawQuery = rawQuery;
  req.RemoteAddr = remoteAddr;
  for (const auto& [name, value] : headers) req.Header.Add(name, value);
  api::Response res;
  api_->Pipeline()(res, req);
  return res;
}

}  // namespace vrx::test
