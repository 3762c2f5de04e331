#pragma once
// An accessibility element handle, mirroring AXUIElementRef: the system-wide element, an
// application's element, or an element inside an application. Handles compare with CFEqual and
// hash with CFHash; two handles to one element are equal. A default-made handle names nothing.

#include <cstdint>

namespace desktop {

class AXUIElement {
 public:
  AXUIElement() = default;
  // For backends: `token` identifies the element within the running backend (0 names nothing);
  // `hash` is what CFHash answers for it (equal elements have equal hashes, not the reverse).
  AXUIElement(std::uint64_t token, std::uint64_t hash) : token_(token), hash_(hash) {}

  explicit operator bool() const { return token_ != 0; }
  std::uint64_t token() const { return token_; }
  std::uint64_t hash() const { return hash_; }

 private:
  std::uint64_t token_ = 0;
  std::uint64_t hash_ = 0;
};

inline bool CFEqual(const AXUIElement& a, const AXUIElement& b) { return a.token() == b.token(); }
inline std::uint64_t CFHash(const AXUIElement& e) { return e.hash(); }

}  // namespace desktop
