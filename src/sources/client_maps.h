#pragma once
// The process-wide cache of provider clients, keyed by the ordered tuple of the constructor's
// kind and its values (credentials, endpoint, bucket, ...), compared value by value. Entries
// are never removed; clients live until the process ends and are shared by all tasks.
// Thread safety: ClientMaps is safe for concurrent lookup and store. Two callers that miss the
// same key at once may both build a client; the later store wins and both stay usable.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <map>
#include <vector>

#include "util/result.h"

namespace tidemark::sources {

// First element: the constructor's kind ("vex", "vexshare", "oss", ...); then its values.
using ClientKey = std::vector<std::string>;

class ClientMaps {
 public:
  // The cached client of type T under key, or null when absent or of another type.
  template <typename T>
  std::shared_ptr<T> Load(const ClientKey& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.client);
  }

  // Stores (or replaces) the entry under key.
  template <typename T>
  void Store(const ClientKey& key, std::shared_ptr<T> client) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[key] = Entry{std::type_index(typeid(T)), std::move(client)};
  }

  // Load, or build outside the lock and store. A failed build stores nothing.
  template <typename T>
  Result<std::shared_ptr<T>> LoadOrBuild(const ClientKey& key, const std::function<Result<std::shared_ptr<T>>()>& build) {
    if (auto cached = Load<T>(key)) return cached;
    auto built = build();
    if (!built.ok()) return built.error();
    Store<T>(key, *built);
    return *built;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> client;
  };
  mutable std::mutex mu_;
  std::map<ClientKey, Entry> entries_;
};

// The process-wide cache (created on first use, never destroyed).
ClientMaps& DefaultClientMaps();

}  // namespace tidemark::sources
