// The node-by-ID endpoint: which IDs "/api/v1/relay/nodes/..." accepts and how they are looked
// up. Called directly with any path, and through the whole pipeline with the API token, the
// answer is the one the path rule gives: 405 for methods but GET and DELETE, 400 without an ID
// part or with one that is not 1-32 hex digits, the node whose ID is exactly that text (a GET
// gets its record, a DELETE kicks it), else 404.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "api/router.h"
#include "api/server.h"
#include "common.h"
#include "relay/server.h"

namespace {

namespace api = vrx::api;
namespace relay = vrx::relay;
using vrx::fuzz::Show;

constexpr std::string_view kToken = "fuzz-token-0123456789";
constexpr std::string_view kPrefix = "/api/v1/relay/nodes/";

const std::array<std::string, 8> kRegistered = {"abcd1234",
                                                "ABCDEF01",
                                                std::string(32, 'a'),
                                                std::string(33, 'b'),
                                                "zz-node!",
                                                "0",
                                                "00",
                                                std::string("\xff\x80"
                                                            "ab\xc3\xa9z<",
                                                            8)};

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<relay::Server> relay;
  std::unique_ptr<api::Server> api;
  std::unique_ptr<api::Handlers> handlers;  // the endpoint alone, without the pipeline
  std::set<std::string> ids;                // what the registry holds, kept apart from it

  Harness() {
    relay = *relay::NewServer(
        io.get_executor(),
        relay::ServerConfig{.NodeID = "relay001", .Name = "VRX-Relay", .MeshID = "mesh-alpha"});
    api = std::make_unique<api::Server>(io.get_executor(),
                                        api::ServerConfig{.ListenAddr = "127.0.0.1:0",
                                                          .Token = std::string(kToken),
                                                          .RelayServer = relay,
                                                          .CertFile = "/nonexistent/cert.pem",
                                                          .KeyFile = "/nonexistent/key.pem"},
                                        vrx::config::HTTPSettings{});
    handlers = std::make_unique<api::Handlers>(relay);
    for (const auto& id : kRegistered) add(id);
  }

  void add(const std::string& id) {
    relay::ConnectedNode node;
    node.NodeID = id;
    node.RemoteAddr = "127.0.0.1:50000";
    node.State = "active";
    node.ConnectedAt = node.LastSeen = vrx::Now();
    node.Transport = "tcp";
    node.BytesRecv = static_cast<std::int64_t>(id.size());
    FUZZ_CHECK(relay->addNode(std::move(node)).has_value() != ids.contains(id), Show(id));
    ids.insert(id);
  }

  void remove(const std::string& id) {
    relay->removeNode(id);
    ids.erase(id);
  }
  /// After a kick: the node is in the registry again, as the next request expects.
  void restore(const std::string& id) {
    ids.erase(id);
    add(id);
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // lives as long as the process; never torn down mid-run
  return *h;
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto slash = path.find('/', pos);
    parts.push_back(path.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    if (slash == std::string_view::npos) return parts;
    pos = slash + 1;
  }
}

bool isHex(std::string_view s) {
  constexpr std::string_view kDigits = "0123456789abcdefABCDEF";
  return s.find_first_not_of(kDigits) == std::string_view::npos;
}

void checkAnswer(const api::Response& res, const std::string& method, const std::string& path) {
  const std::string context = Show(method) + " " + Show(path) + " answered " +
                              std::to_string(res.Status) + " " + Show(res.Body);
  const auto plain = [&](int status, std::string_view body) {
    FUZZ_CHECK(res.Status == status && res.Body == std::string(body) + "\n" &&
                   res.Header.Get("Content-Type") == "text/plain; charset=utf-8",
               context + ", expected " + std::to_string(status) + " " + std::string(body));
  };
  if (method != "GET" && method != "DELETE") {
    return plain(405, R"({"error":"method not allowed"})");
  }

  std::string_view trimmed = path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto parts = split(trimmed);
  // "", "api", "v1", "relay", "nodes", then the ID as the last part.
  if (parts.size() < 6) return plain(400, R"({"error":"node_id required"})");
  const std::string id(parts.back());
  if (id.empty() || id.size() > 32 || !isHex(id)) {
    return plain(400, R"({"error":"invalid node_id format"})");
  }
  if (!harness().ids.contains(id)) return plain(404, R"({"error":"node not found"})");

  FUZZ_CHECK(res.Status == 200 && res.Header.Get("Content-Type") == "application/json", context);
  boost::system::error_code ec;
  const auto body = boost::json::parse(res.Body, ec);
  FUZZ_CHECK(!ec && body.is_object(), context);
  if (method == "DELETE") {
    const auto* kicked = body.as_object().if_contains("node_id");
    const auto* status = body.as_object().if_contains("status");
    FUZZ_CHECK(kicked != nullptr && kicked->is_string() && kicked->get_string() == id &&
                   status != nullptr && status->is_string() && status->get_string() == "kicked",
               context);
    return;
  }
  const auto* nodeID = body.as_object().if_contains("node_id");
  const auto* bytes = body.as_object().if_contains("bytes_recv");
  FUZZ_CHECK(nodeID != nullptr && nodeID->is_string() && nodeID->get_string() == id, context);
  // The node's own record, not another one's that happens to compare equal.
  FUZZ_CHECK(bytes != nullptr && bytes->is_int64() &&
                 bytes->get_int64() == static_cast<std::int64_t>(id.size()),
             context);
}

std::string takePath(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::string(kPrefix) + in.ConsumeRandomLengthString(48);
    case 1: {  // extra parts before the ID, and maybe trailing slashes
      std::string path(kPrefix);
      for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        path += in.ConsumeRandomLengthString(8) + "/";
      }
      path += kRegistered[in.ConsumeIntegralInRange<std::size_t>(0, kRegistered.size() - 1)];
      path.append(in.ConsumeIntegralInRange<std::size_t>(0, 3), '/');
      return path;
    }
    case 2:
      return std::string(
                 kPrefix.substr(0, in.ConsumeIntegralInRange<std::size_t>(0, kPrefix.size()))) +
             in.ConsumeRandomLengthString(48);
    default:
      return in.ConsumeRandomLengthString(64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Harness& h = harness();

  // Sometimes a node of the input's own choosing, so that any ID can be found.
  std::optional<std::string> extra;
  if (in.ConsumeBool()) {
    extra = in.ConsumeRandomLengthString(40);
    if (h.ids.contains(*extra)) extra.reset();
    if (extra) h.add(*extra);
  }
  const std::string method =
      in.ConsumeIntegralInRange(0, 7) != 0 ? "GET" : in.ConsumeRandomLengthString(8);
  const std::string path = takePath(in);

  api::Request req;
  req.Method = method;
  req.Path = path;
  req.RemoteAddr = "127.0.0.1:1";
  api::Response direct;
  h.handlers->handleRelayNodeByID(direct, req);
  checkAnswer(direct, method, path);
  const auto kicked = [&](const api::Response& res) {
    if (method != "DELETE" || res.Status != 200) return;
    std::string_view trimmed = path;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    h.restore(std::string(split(trimmed).back()));
  };
  kicked(direct);

  // The same request through authentication, access control and the router: an unclean path is
  // redirected first, and only the subtree below "nodes/" reaches this endpoint.
  req.Header.Add("Authorization", "Bearer " + std::string(kToken));
  api::Response routed;
  h.api->Pipeline()(routed, req);
  if (api::CleanPath(path) == path && path.starts_with(kPrefix)) {
    checkAnswer(routed, method, path);
    kicked(routed);
  }

  if (extra) h.remove(*extra);
  return 0;
}
