#include "platform/batch_fold.h"

namespace zeb::platform::batch {

namespace {

// The upper case of the letter `c` in the alphabets folded here, else `c`.
char32_t Upper(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;  // Latin-1, the division sign aside
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return U'I';  // the dotless i
  if (c == 0x17F) return U'S';  // the long s
  // Latin Extended-A: pairs of upper and lower case, the upper first, but for the two runs
  // whose pairs begin one later.
  const bool odd_first = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if (c >= 0x100 && c <= 0x17E && c != 0x138 && c != 0x149) {
    return (c % 2 == 1) != odd_first ? c - 1 : c;
  }
  // Greek, with its accented vowels and the final sigma.
  if (c == 0x3C2) return 0x3A3;
  if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return c - 0x20;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// Appends `c`, below U+0800, in UTF-8.
void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {  // every letter here is below U+0800
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string FoldedName(std::string_view name, NameRule rule) {
  if (rule == NameRule::kFoldCaseDropDots) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  }
  if (rule == NameRule::kExact) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Only the two-byte forms hold letters folded here (below U+0800).
    if (byte >= 0xC2 && byte <= 0xDF && i + 1 < name.size() &&
        (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
      const char32_t c = (char32_t{byte} & 0x1F) << 6 | (name[i + 1] & 0x3F);
      Append(out, Upper(c));
      i += 2;
      continue;
    }
    out += byte < 0x80 ? static_cast<char>(Upper(byte)) : name[i];
    ++i;
  }
  return out;
}

}  // namespace zeb::platform::batch
