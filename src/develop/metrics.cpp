/*
 * Keeps keyed values in a flat vector searched linearly, so setting an existing key replaces its
 * value in place, and the JSON object, which preserves insertion order, lists keys in the order
 * they were first set.
 */
#include "develop/metrics.hpp"

#include <stdexcept>

namespace trevane::develop {

void Metrics::set(const std::string& key, MetricValue value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(key, std::move(value));
}

bool Metrics::contains(const std::string& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return true;
  return false;
}

// The reference points into entries_, so a later set that adds a key can leave it dangling.
const MetricValue& Metrics::get(const std::string& key) const {
  for (const auto& e : entries_)
    if (e.first == key) return e.second;
  throw std::out_of_range("metrics: no key " + key);
}

double Metrics::number(const std::string& key) const {
  return std::get<double>(get(key));
}

nlohmann::ordered_json Metrics::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  for (const auto& entry : entries_)
    std::visit([&](const auto& x) { j[entry.first] = x; }, entry.second);
  return j;
}

}  // namespace trevane::develop
