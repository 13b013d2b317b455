#include "platform/text_cells.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zeb::platform {

namespace {

struct CodeRange {
  std::uint32_t first, last;
};

#include "platform/cell_widths.inc"

template <std::size_t N>
bool In(const CodeRange (&table)[N], std::uint32_t code) {
  const auto* end = std::end(table);
  const auto* at =
      std::lower_bound(std::begin(table), end, code,
                       [](const CodeRange& range, std::uint32_t c) { return range.last < c; });
  return at != end && at->first <= code;
}

// The code point of the well-formed UTF-8 sequence at `index` and its length; length 0 when the
// bytes there are no such sequence (a stray or truncated byte, an overlong form, a surrogate).
std::pair<std::uint32_t, std::size_t> DecodeUtf8(std::string_view text, std::size_t index) {
  const auto c = static_cast<unsigned char>(text[index]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07u;
  }
  if (length == 0 || index + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[index + k]);
    if ((next & 0xC0u) != 0x80u) return {0, 0};
    code = (code << 6) | (next & 0x3Fu);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return {0, 0};
  return {code, length};
}

}  // namespace

std::string ShownName(std::string_view name) {
  std::string shown;
  for (std::size_t i = 0; i < name.size();) i = NextCharacter(name, i, shown).next;
  return shown;
}

ShownCharacter NextCharacter(std::string_view text, std::size_t index, std::string& shown) {
  const auto c = static_cast<unsigned char>(text[index]);
  if (c >= 32 && c < 127) {
    shown += static_cast<char>(c);
    return {index + 1, 1};
  }
  const auto [code, length] = DecodeUtf8(text, index);
  // A byte that is no part of a character stands for itself; the rest follows on its own.
  if (length == 0) {
    shown += '?';
    return {index + 1, 1};
  }
  // C0 and C1 controls, DEL, and everything the tables hide: one "?" for the whole character.
  if (code < 0xA0 || In(kHiddenCodes, code)) {
    shown += '?';
    return {index + length, 1};
  }
  shown.append(text.substr(index, length));
  const int cells = In(kZeroWidthCodes, code) ? 0 : In(kWideCodes, code) ? 2 : 1;
  return {index + length, cells};
}

std::size_t PlainRun(std::string_view text, std::size_t index) {
  std::size_t end = index;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= 32 &&
         static_cast<unsigned char>(text[end]) < 127) {
    ++end;
  }
  return end - index;
}

int CellCount(std::string_view text) {
  int count = 0;
  std::string scratch;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t plain = PlainRun(text, i); plain > 0) {
      count += static_cast<int>(plain);
      i += plain;
      continue;
    }
    scratch.clear();
    const ShownCharacter shown = NextCharacter(text, i, scratch);
    count += shown.cells;
    i = shown.next;
  }
  return count;
}

}  // namespace zeb::platform
