// Per-photo dosage record: each correction writes the amounts it chose under its own keys, in the
// order it ran. Values are numbers, booleans, lists of numbers or short reason codes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace trevane::develop {

using MetricValue = std::variant<double, bool, std::vector<double>, std::string>;

class Metrics {
 public:
  void set(const std::string& key, MetricValue value);
  bool contains(const std::string& key) const;
  // Throws std::out_of_range for a missing key; std::bad_variant_access for another kind.
  double number(const std::string& key) const;
  const MetricValue& get(const std::string& key) const;
  const std::vector<std::pair<std::string, MetricValue>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  nlohmann::ordered_json to_json() const;

 private:
  std::vector<std::pair<std::string, MetricValue>> entries_;
};

}  // namespace trevane::develop
