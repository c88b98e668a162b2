// The state manager: the process's one cluster list, serialised transactions, and its state file.
#include "config/state_manager.hpp"

#include <fmt/format.h>

#include "config/state_file.hpp"
#include "util/user.hpp"

namespace lumora::config {

std::unique_ptr<StateManager> NewStateManager() { return std::make_unique<StateManager>(); }

std::string EscapeInvalidHCLCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A linear scan that returns a copy of the first match. With duplicate IDs, later entries are
// never returned.
Result<ClusterInfo> StateManager::GetClusterInfo(const std::string& clusterID) {
  std::lock_guard lock(mu_);
  for (const auto& c : clusters_) {
    if (c.ID == clusterID) return c;
  }
  return Error::New(fmt::format("could not find cluster with clusterID {}", clusterID));
}

void StateManager::LinkToDisk(util::Fs& fs, std::string path) {
  std::lock_guard lock(mu_);
  fs_ = &fs;
  statePath_ = std::move(path);
  linkedToDisk_ = true;
}

std::vector<ClusterInfo> StateManager::Read() {
  std::lock_guard lock(mu_);
  return clusters_;
}

// Every stored cluster must convert and pass Validate. One bad entry rejects the whole file and
// keeps the old list.
Result<void> StateManager::Reload() {
  std::lock_guard lock(mu_);
  if (!linkedToDisk_) return Error::New("no disk location known, call LinkToDisk first");
  auto loaded = StateFile().LoadFromDisk(*fs_, statePath_);
  if (!loaded) return loaded.error();
  const auto* v1 = dynamic_cast<const StateFileV1*>(loaded->get());
  if (v1 == nullptr) return Error::New("Unexpected state version loaded from disk");
  std::vector<ClusterInfo> list;
  list.reserve(v1->Clusters.size());
  for (const auto& stored : v1->Clusters) {
    ClusterInfo c = ClusterInfoFromV1(stored);
    if (auto valid = c.Validate(); !valid) return valid.error();
    list.push_back(std::move(c));
  }
  clusters_ = std::move(list);
  return {};
}

// fn takes its list by value, so it works on a copy of clusters_. The new list is written to disk
// before it replaces the old one. Holding the non-recursive mutex while fn runs is why fn must not
// call back into the manager.
Result<void> StateManager::Transaction(const TransactionFunc& fn) {
  std::lock_guard lock(mu_);
  auto next = fn(clusters_);
  if (!next) return next.error();
  if (linkedToDisk_) {
    if (auto flushed = flushList(*next); !flushed) return flushed.error();
  }
  clusters_ = std::move(*next);
  return {};
}

// Unlike Transaction, an unlinked manager is an error here rather than a no-op.
Result<void> StateManager::Flush() {
  std::lock_guard lock(mu_);
  if (!linkedToDisk_) return Error::New("no disk location known, call LinkToDisk first");
  return flushList(clusters_);
}

// Each save rebuilds a full version-1 file from the list. The current user's information goes to
// SaveToDisk.
Result<void> StateManager::flushList(const std::vector<ClusterInfo>& list) {
  StateFileV1 file;
  file.Clusters.reserve(list.size());
  for (const auto& c : list) file.Clusters.push_back(ClusterInfoToV1(c));
  const util::UserInfo me = util::GetCurrentUserInfo();
  return StateFile().SaveToDisk(*fs_, statePath_, &me, file);
}

}  // namespace lumora::config
