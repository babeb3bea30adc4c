#pragma once

#include <vector>

namespace kovra {

// A collector that returns a list of records of type T on each call.
template <typename T>
class ISystemCollector {
 public:
  virtual ~ISystemCollector() = default;
  virtual std::vector<T> Collect() = 0;
};

}  // namespace kovra
