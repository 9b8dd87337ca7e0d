/*
 * Holds the platform-independent sort order for directory listings.
 */
#include "platform/os/directory.h"

#include <algorithm>

namespace provar::directory {
namespace {

unsigned char Upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

bool NameBefore(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = Upper(static_cast<unsigned char>(a[i]));
    const unsigned char y = Upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // After an equal shared prefix the shorter name comes first, so "ab" sorts before "ABC"; "Image"
  // and "image" tie ignoring case, and byte order then puts "Image" first.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace provar::directory
