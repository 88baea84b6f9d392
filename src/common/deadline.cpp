#include "common/deadline.h"

#include "common/asio_util.h"

namespace vrx {

namespace asio = boost::asio;
using asio::ip::tcp;

ScopedDeadline::ScopedDeadline(tcp::socket& socket, const asio::any_io_executor& strand,
                               TaskGroup& tasks)
    : deadline_(std::make_shared<Deadline>(Deadline::Key(), socket, strand)) {
  tasks.Spawn(strand, deadline_->watch(deadline_));
}

Deadline::Deadline(Key /*key*/, tcp::socket& socket, const asio::any_io_executor& strand)
    : socket_(&socket), timer_(strand) {}

void Deadline::At(Clock::time_point at) {
  at_ = at;
  if (at < armedFor_) timer_.cancel();  // the watchdog sleeps past the new deadline: wake it
}

void Deadline::stop() {
  socket_ = nullptr;
  timer_.cancel();
}

asio::awaitable<void> Deadline::watch(std::shared_ptr<Deadline> /*self*/) {  // kept alive meanwhile
  while (socket_ != nullptr) {
    armedFor_ = at_;
    timer_.expires_at(armedFor_);
    // Cancelling the watchdog's group ends it only with its connection: the deadline stands.
    co_await timer_.async_wait(AwaitUncancellable());
    if (socket_ == nullptr) co_return;  // stopped
    if (at_ <= Clock::now()) {
      passed_ = true;
      boost::system::error_code ignored;
      socket_->cancel(ignored);
      co_return;
    }
  }
}

}  // namespace vrx
