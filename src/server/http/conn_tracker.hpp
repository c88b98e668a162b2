// The connections a graceful shutdown waits for: idle ones are closed at once, busy ones finish
// their request first. Connections taken over by a handler leave the tracker.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace lumora::server::http {

class ConnTracker {
 public:
  struct Conn {
    boost::asio::any_io_executor exec;  // the connection's strand
    bool idle = true;
    std::function<void()> closeIdle;  // runs on exec; set and cleared by the session on exec
  };

  // Nothing when the server is shutting down already.
  std::shared_ptr<Conn> Add(boost::asio::any_io_executor exec);
  void Remove(const std::shared_ptr<Conn>& c);
  // Marks the connection idle (waiting for a request) or busy. False: shutting down, close it.
  bool SetIdle(Conn& c, bool idle);
  bool ShuttingDown() const;
  // Closes idle connections and calls done once the last tracked connection has gone.
  void Shutdown(std::function<void()> done);

 private:
  void finishIfEmpty(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  bool shuttingDown_ = false;
  std::function<void()> done_;
};

}  // namespace lumora::server::http
