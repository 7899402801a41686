// A growable array with the UI library's names for its operations.
// Home thread: its owner's.
#pragma once

#include <cstddef>
#include <vector>

namespace SOUI {

template <class T>
class SArray : public std::vector<T> {
 public:
  size_t GetCount() const { return this->size(); }
  size_t Add(const T& v) {
    this->push_back(v);
    return this->size() - 1;
  }
  const T& GetAt(size_t i) const { return (*this)[i]; }
  T& GetAt(size_t i) { return (*this)[i]; }
  void RemoveAll() { this->clear(); }
};

}  // namespace SOUI
