// MariaDb: a throw-away MariaDB server on a loopback port for one test, started with
// scripts/start_mariadb.sh and killed with its data directory when the object goes.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace lumora::testing {

class MariaDb {
 public:
  MariaDb();  // starts it; Started() tells whether that worked, StartError() why not
  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return startError_; }
  int Port() const { return port_; }
  static constexpr const char* User = "lumora";
  static constexpr const char* Password = "lumora-test";
  static constexpr const char* Database = "lumora_test";

 private:
  TempDir dir_;
  int port_ = 0;
  int pid_ = -1;
  std::string startError_;
};


}  // namespace lumora::testing
