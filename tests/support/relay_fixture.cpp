#include "support/relay_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/wait.h"

namespace vrx::test {

relay::ConnectedNode NodeRecord(std::string id) {
  relay::ConnectedNode n;
  n.NodeID = std::move(id);
  n.RemoteAddr = "127.0.0.1:50000";
  n.State = "active";
  n.ConnectedAt = n.LastSeen = Now();
  n.Transport = "tcp";
  return n;
}

relay::Options ShortOptions() {
  relay::Options options;
  options.HandshakeTimeout = std::chrono::milliseconds(300);
  options.HeartbeatInterval = std::chrono::milliseconds(100);
  options.HeartbeatTimeout = std::chrono::milliseconds(400);
  return options;
}

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::IoUring ? "io_uring" : "epoll";
}

RelayFixture::RelayFixture(relay::Options options, std::string meshID, unsigned threads,
                           Engine engine) {
  work_.push_back(boost::asio::make_work_guard(io_));
  if (options.ConnectionExecutors.empty()) {
    for (unsigned i = 0; i < threads; ++i) {
      mesh_.push_back(std::make_unique<Context>(1));
      work_.push_back(boost::asio::make_work_guard(*mesh_.back()));
      options.ConnectionExecutors.emplace_back(mesh_.back()->get_executor());
    }
  }
  if (engine == Engine::IoUring) {
    for (const auto& executor : options.ConnectionExecutors) {
      auto ring = platform::DiscardRing::Open(executor);
      if (!ring) throw std::runtime_error("io_uring: " + ring.error().Message());
      rings_.push_back(std::move(*ring));
    }
    options.Rings = rings_;
  }
  auto made = relay::NewServer(
      io_.get_executor(),
      relay::ServerConfig{.NodeID = "", .Name = "VRX-Relay", .MeshID = std::move(meshID)},
      std::move(options));
  if (!made) throw std::runtime_error(made.error().Message());
  relay_ = std::move(*made);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  for (auto& io : mesh_) threads_.emplace_back([&io = *io] { io.run(); });
}

RelayFixture::~RelayFixture() {
  relay_->Stop();
  work_.clear();
  io_.stop();
  for (auto& io : mesh_) io->stop();
  for (auto& t : threads_) t.join();
  // The rings' handlers are the mesh contexts': the rings go while those still stand.
  for (auto& ring : rings_) ring->Shutdown();
  for (auto& io : mesh_) io->DropPending();
  io_.DropPending();
  relay_.reset();
}

std::uint16_t RelayFixture::Start() {
  auto started = relay_->Start("127.0.0.1:0");
  if (!started) throw std::runtime_error(started.error().Message());
  port_ = relay_->ListenEndpoint()->port();
  return port_;
}

MeshClient RelayFixture::Join(const std::string& id) {
  MeshClient client(port_);
  client.Send(id);
  const bool registered = WaitFor([&] { return relay_->GetNode(id).has_value(); });
  if (!registered) throw std::runtime_error("node did not register");
  return client;
}

}  // namespace vrx::test
