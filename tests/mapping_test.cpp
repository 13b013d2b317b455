#include "converter/mapping.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zeb {
namespace {

std::string Convert(const std::string& in) {
  std::vector<unsigned char> out(ConvertedCapacity(in.size()));
  const std::size_t n =
      ConvertBlock(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

TEST(MappingTest, ByteTable) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"a record", "A\tB\r", "A|B\r\n"},
      {"records already ending in CR LF", "x\r\ny\r\n", "x\r\n\ny\r\n\n"},
      {"lone LF", "a\nb", "a\nb"},
      {"NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"high bytes", "\x80\xff\xfe", "\x80\xff\xfe"},
      {"a vertical bar stays", "|", "|"},
      {"only CRs", "\r\r\r", "\r\n\r\n\r\n"},
      {"a long run of TABs", std::string(40, '\t'), std::string(40, '|')},
      {"a long run of CRs", std::string(40, '\r'),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\r\n";
         return s;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.in), c.out) << c.what;
}

TEST(MappingTest, EveryByteValueAtEveryLanePosition) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Shifted by 0 to 16 bytes, every value meets every position of the 16-byte scan.
  for (std::size_t shift = 0; shift <= 16; ++shift) {
    const std::string in = std::string(shift, 'x') + all + all;
    EXPECT_EQ(Convert(in), test::ReferenceConvert(in)) << "shift " << shift;
  }
}

TEST(MappingTest, RandomDataCutAnywhereMatchesTheReference) {
  std::mt19937_64 random(12345);
  // Mostly TABs and CRs in runs, so that block cuts fall inside runs of them.
  const char alphabet[] = {'\t', '\r', '\n', 'a', '\0', '\xff', '\t', '\r'};
  std::string in(3 << 20, '\0');
  for (std::size_t i = 0; i < in.size();) {
    const char c = alphabet[random() % sizeof alphabet];
    std::size_t run = 1 + random() % 24;
    for (; run > 0 && i < in.size(); --run) in[i++] = c;
  }
  const std::string expected = test::ReferenceConvert(in);
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17},
                            std::size_t{4096}, std::size_t{65537}}) {
    std::string got;
    std::vector<unsigned char> out;
    for (std::size_t at = 0; at < in.size();) {
      // Cuts of random length around the block size, as the display points make them.
      const std::size_t size = std::min(in.size() - at, 1 + random() % (2 * block));
      out.resize(ConvertedCapacity(size));
      const std::size_t n =
          ConvertBlock(reinterpret_cast<const unsigned char*>(in.data()) + at, size, out.data());
      got.append(reinterpret_cast<const char*>(out.data()), n);
      at += size;
    }
    ASSERT_EQ(got.size(), expected.size()) << "block " << block;
    EXPECT_TRUE(got == expected) << "block " << block;
  }
}

}  // namespace
}  // namespace zeb
