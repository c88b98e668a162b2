// The owner of the cluster list: loads it from the state file, hands out copies, and applies
// changes as serialised transactions that rewrite the whole file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/cluster_info.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace lumora::config {

// Takes the current list and gives the new one, or an error that cancels the transaction.
using TransactionFunc = std::function<Result<std::vector<ClusterInfo>>(std::vector<ClusterInfo>)>;

class IStateManager {
 public:
  virtual ~IStateManager() = default;
  // A copy of the first cluster with this ID, or "could not find cluster with clusterID <id>".
  virtual Result<ClusterInfo> GetClusterInfo(const std::string& clusterID) = 0;
  // Remembers where the state file is; reads and checks nothing.
  virtual void LinkToDisk(util::Fs& fs, std::string path) = 0;
  // The current list, as a copy that later transactions never change.
  virtual std::vector<ClusterInfo> Read() = 0;
  // Loads the linked file and replaces the list; on failure the list stays as it was.
  virtual Result<void> Reload() = 0;
  // Runs fn under the manager's lock and, when linked, rewrites the file. All or nothing: when fn
  // fails or the file cannot be written, the list stays as it was. fn must not call the manager.
  virtual Result<void> Transaction(const TransactionFunc& fn) = 0;
};

class StateManager final : public IStateManager {
 public:
  StateManager() = default;
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  Result<ClusterInfo> GetClusterInfo(const std::string& clusterID) override;
  void LinkToDisk(util::Fs& fs, std::string path) override;
  std::vector<ClusterInfo> Read() override;
  Result<void> Reload() override;
  Result<void> Transaction(const TransactionFunc& fn) override;

  // Writes the current list to the linked file.
  Result<void> Flush();

 private:
  Result<void> flushList(const std::vector<ClusterInfo>& list);  // caller holds mu_

  std::mutex mu_;
  bool linkedToDisk_ = false;
  util::Fs* fs_ = nullptr;
  std::string statePath_;
  std::vector<ClusterInfo> clusters_;
};

// Empty, in memory only until LinkToDisk.
std::unique_ptr<StateManager> NewStateManager();

// Doubles backslashes, then puts a backslash before each double quote, so a text can stand between
// double quotes in HCL and read back unchanged.
std::string EscapeInvalidHCLCharacters(std::string_view text);

}  // namespace lumora::config
