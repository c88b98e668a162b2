// Connection tracking for the graceful shutdown.
#include "server/http/conn_tracker.hpp"

#include <boost/asio/post.hpp>

namespace lumora::server::http {

// Returns null once Shutdown has begun; such a connection is never tracked, and the caller has to
// close it itself.
std::shared_ptr<ConnTracker::Conn> ConnTracker::Add(boost::asio::any_io_executor exec) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return nullptr;
  auto c = std::make_shared<Conn>();
  c->exec = std::move(exec);
  conns_.insert(c);
  return c;
}

// Removing the last connection during a shutdown runs done.
void ConnTracker::Remove(const std::shared_ptr<Conn>& c) {
  std::unique_lock lock(mu_);
  conns_.erase(c);
  finishIfEmpty(lock);
}

bool ConnTracker::SetIdle(Conn& c, bool idle) {
  std::lock_guard lock(mu_);
  c.idle = idle;
  return !shuttingDown_;
}

bool ConnTracker::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

// Busy connections get no post; they see the shutdown when SetIdle returns false.
void ConnTracker::Shutdown(std::function<void()> done) {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  done_ = std::move(done);
  for (const auto& c : conns_) {
    if (!c->idle) continue;
    // On the connection's strand: it may have become busy meanwhile, then it finishes its request.
    boost::asio::post(c->exec, [this, weak = std::weak_ptr<Conn>(c)] {
      auto conn = weak.lock();
      if (!conn) return;
      bool idle;
      {
        std::lock_guard inner(mu_);
        idle = conn->idle;
      }
      if (idle && conn->closeIdle) conn->closeIdle();
    });
  }
  finishIfEmpty(lock);
}

void ConnTracker::finishIfEmpty(std::unique_lock<std::mutex>& lock) {
  // done_ is emptied under the lock so it runs only once. The lock is released before the call, so
  // done can use the tracker without deadlocking.
  if (!shuttingDown_ || !conns_.empty() || !done_) return;
  auto done = std::move(done_);
  done_ = nullptr;
  lock.unlock();
  done();
}

}  // namespace lumora::server::http
