#include "converter/mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/windows/win.h"
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "converter/progress.h"
#include "converter/sizes.h"
#include "tests/support/reference.h"

namespace zeb {
namespace {

// Every test below runs each loop this processor has, not only the one zeb chooses.
std::string Convert(const ConversionLoop& loop, const std::string& in) {
  std::vector<unsigned char> out(ConvertedCapacity(in.size()));
  const std::size_t n =
      loop.convert(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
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
  for (const ConversionLoop& loop : RunnableLoops()) {
    for (const Case& c : cases)
      EXPECT_EQ(Convert(loop, c.in), c.out) << loop.name << ": " << c.what;
  }
}

TEST(MappingTest, EveryByteValueAtEveryLanePosition) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Shifted by 0 to 32 bytes, every value meets every position of the 16- and 32-byte scans.
  for (const ConversionLoop& loop : RunnableLoops()) {
    for (std::size_t shift = 0; shift <= 32; ++shift) {
      const std::string in = std::string(shift, 'x') + all + all;
      EXPECT_EQ(Convert(loop, in), test::ReferenceConvert(in)) << loop.name << ", shift " << shift;
    }
  }
}

// The AVX2 loop takes a short way through 64 bytes with at most two CRs, and spreads the bytes
// of any other 64 by shuffles. One, two or three CRs at every place in 64 bytes (the second 64 of
// the input, so that steps of both kinds come before and after), among TABs that fall at every
// distance from them.
TEST(MappingTest, CrsAtEveryPlaceInSixtyFourBytes) {
  std::string base(256, 'x');
  for (std::size_t i = 0; i < base.size(); i += 3) base[i] = '\t';
  base[20] = base[200] = '\r';
  std::vector<std::vector<std::size_t>> places;
  for (std::size_t a = 0; a < 64; ++a) {
    places.push_back({a});
    for (std::size_t b = a + 1; b < 64; ++b) {
      places.push_back({a, b});
      for (std::size_t c = b + 1; c < 64; c += 5) places.push_back({a, b, c});
    }
  }
  for (const ConversionLoop& loop : RunnableLoops()) {
    int failures = 0;
    for (const std::vector<std::size_t>& at : places) {
      std::string in = base;
      for (std::size_t p : at) in[64 + p] = '\r';
      if (Convert(loop, in) != test::ReferenceConvert(in) && ++failures <= 3) {
        ADD_FAILURE() << loop.name << ": CRs at 64 + " << ::testing::PrintToString(at);
      }
    }
    EXPECT_EQ(failures, 0) << loop.name;
  }
}

// The AVX2 loop stores a step of CRs only as CR LF pairs: runs of CRs that fill none, one or
// more whole steps, from every place in a step, between TABs and other bytes.
TEST(MappingTest, RunsOfCrsOnlyFromEveryPlace) {
  for (const ConversionLoop& loop : RunnableLoops()) {
    int failures = 0;
    for (std::size_t start = 0; start < 64; ++start) {
      for (std::size_t run : {63, 64, 65, 127, 128, 129, 300}) {
        const std::string in = std::string(start, 'x') + "\t" + std::string(run, '\r') + "\ty" +
                               std::string(200, '\t') + "\rz";
        if (Convert(loop, in) != test::ReferenceConvert(in) && ++failures <= 3) {
          ADD_FAILURE() << loop.name << ": " << run << " CRs after " << start + 1 << " bytes";
        }
      }
    }
    EXPECT_EQ(failures, 0) << loop.name;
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
  for (const ConversionLoop& loop : RunnableLoops()) {
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17},
                              std::size_t{33}, std::size_t{4096}, std::size_t{65537}}) {
      std::string got;
      std::vector<unsigned char> out;
      for (std::size_t at = 0; at < in.size();) {
        // Cuts of random length around the block size, as the display points make them.
        const std::size_t size = std::min(in.size() - at, 1 + random() % (2 * block));
        out.resize(ConvertedCapacity(size));
        const std::size_t n =
            loop.convert(reinterpret_cast<const unsigned char*>(in.data()) + at, size, out.data());
        got.append(reinterpret_cast<const char*>(out.data()), n);
        at += size;
      }
      ASSERT_EQ(got.size(), expected.size()) << loop.name << ", block " << block;
      EXPECT_TRUE(got == expected) << loop.name << ", block " << block;
    }
  }
}

// Each buffer exactly as large as ConvertedCapacity() says, so that a write past it is caught
// (by AddressSanitizer in the sanitised build).
std::string ConvertInPieces(const ConversionLoop& loop, const std::string& in,
                            const std::vector<std::size_t>& cuts) {
  std::string got;
  std::size_t at = 0;
  for (std::size_t end : cuts) {
    std::vector<unsigned char> out(ConvertedCapacity(end - at));
    const std::size_t n =
        loop.convert(reinterpret_cast<const unsigned char*>(in.data()) + at, end - at, out.data());
    EXPECT_LE(n, out.size());
    got.append(reinterpret_cast<const char*>(out.data()), n);
    at = end;
  }
  return got;
}

// The pieces the conversion loop makes: blocks of kBlockSize cut at the displays of a run of
// random length, random data, the largest piece (a whole block of CRs) included.
TEST(MappingTest, PiecesAsTheLoopCutsThemMatchTheReference) {
  std::mt19937_64 random(98765);
  const char alphabet[] = {'\t', '\r', '\n', 'a', '\0', '\xff', '\t', '\r'};
  for (int round = 0; round < 6; ++round) {
    // From under a block to many blocks between two displays.
    const std::size_t length = 1 + random() % (std::size_t{3} << (18 + round));
    std::string in(length, '\0');
    for (std::size_t i = 0; i < in.size();) {
      const char c = alphabet[random() % sizeof alphabet];
      for (std::size_t run = 1 + random() % 24; run > 0 && i < in.size(); --run) in[i++] = c;
    }
    if (length > kBlockSize) std::fill_n(in.begin(), kBlockSize, '\r');
    ProgressSchedule schedule(static_cast<std::int64_t>(length));
    std::vector<std::size_t> cuts;
    std::size_t largest = 0;  // the longest piece
    for (std::size_t block = 0; block < length; block += kBlockSize) {
      const std::size_t size = std::min(kBlockSize, length - block);
      for (std::size_t offset = 0; offset < size;) {
        const std::size_t end =
            SliceEnd(offset, size, static_cast<std::int64_t>(block + offset), schedule.next());
        if (static_cast<std::int64_t>(block + end) == schedule.next()) schedule.Advance();
        largest = std::max(largest, end - offset);
        cuts.push_back(block + end);
        offset = end;
      }
    }
    EXPECT_LE(largest, kBlockSize) << length;
    const std::string expected = test::ReferenceConvert(in);
    for (const ConversionLoop& loop : RunnableLoops()) {
      const std::string got = ConvertInPieces(loop, in, cuts);
      ASSERT_EQ(got.size(), expected.size()) << loop.name << ", " << length;
      EXPECT_TRUE(got == expected) << loop.name << ", " << length;
    }
  }
  // The largest piece there is, a whole block between displays (inputs over 51 MiB), of CRs:
  // the output doubles.
  const std::string crs = std::string(kBlockSize, '\r') + "\tx\r";
  for (const ConversionLoop& loop : RunnableLoops()) {
    const std::string got = ConvertInPieces(loop, crs, {kBlockSize, crs.size()});
    EXPECT_EQ(got.size(), 2 * kBlockSize + 4) << loop.name;
    EXPECT_TRUE(got == test::ReferenceConvert(crs)) << loop.name;
  }
}

// A buffer whose last byte is the last before a page that may not be touched at all, so that a
// loop that reads or writes even one byte past its end is stopped there.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) {
    const std::size_t page = PageSize();
    const std::size_t pages = (size + page - 1) / page;
    length_ = (pages + 1) * page;
#ifdef _WIN32
    base_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, length_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ == nullptr || !VirtualProtect(base_ + pages * page, page, PAGE_NOACCESS, &old)) {
      std::abort();
    }
#else
    void* base = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<unsigned char*>(base);
    if (mprotect(base_ + pages * page, page, PROT_NONE) != 0) std::abort();
#endif
    data_ = base_ + pages * page - size;
  }
  ~GuardedBuffer() {
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, length_);
#endif
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  unsigned char* data() const {
    return data_;
  }

 private:
  static std::size_t PageSize() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
  }

  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  std::size_t length_ = 0;
};

// Every loop, and ConvertBlock() itself, against the byte-at-a-time rule, on inputs that end
// right at a guard page, converted into exactly ConvertedCapacity() bytes that end at one too:
// every length up to 300 (past the AVX2 loop's 128 bytes left to the end, twice) and a few
// around larger steps and the page, with the TABs and CRs where the loops change their way: at
// every place, at the very end, none, nothing else.
TEST(MappingTest, EveryLoopMatchesTheReferenceUpToAGuardPage) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097}) lengths.push_back(n);

  std::vector<ConversionLoop> loops(RunnableLoops().begin(), RunnableLoops().end());
  loops.push_back({"ConvertBlock", ConvertBlock});
  std::printf("conversion loop: %.*s (checked:", static_cast<int>(ConversionPath().size()),
              ConversionPath().data());
  for (const ConversionLoop& loop : RunnableLoops()) {
    std::printf(" %.*s", static_cast<int>(loop.name.size()), loop.name.data());
  }
  std::printf(")\n");

  std::mt19937 random(4242);
  const char mix[] = {'\t', '\r', '\n', 'x', '\0', '\xff'};
  std::vector<int> failures(loops.size());
  for (std::size_t length : lengths) {
    // The inputs of this length: each case gives the name and the bytes.
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"no TAB or CR", std::string(length, 'x')},
        {"only CRs", std::string(length, '\r')},
        {"only TABs", std::string(length, '\t')},
    };
    std::string tabs(length, 'x');
    for (std::size_t i = 0; i < length; i += 3) tabs[i] = '\t';
    for (std::size_t at = 0; at < length; ++at) {
      std::string one = tabs;
      one[at] = '\r';
      inputs.push_back({"a CR at " + std::to_string(at) + " among TABs", one});
      std::string two(length, 'x');
      two[at] = two[length - 1] = '\r';
      inputs.push_back({"CRs at " + std::to_string(at) + " and at the end", two});
    }
    for (int round = 0; round < 4; ++round) {
      std::string any(length, '\0');
      for (char& c : any) c = mix[random() % sizeof mix];
      inputs.push_back({"a random mix " + std::to_string(round), any});
    }

    const GuardedBuffer in(length);
    const GuardedBuffer out(ConvertedCapacity(length));
    for (const auto& [what, bytes] : inputs) {
      std::copy(bytes.begin(), bytes.end(), in.data());
      const std::string expected = test::ReferenceConvert(bytes);
      for (std::size_t l = 0; l < loops.size(); ++l) {
        const std::size_t n = loops[l].convert(in.data(), length, out.data());
        const std::string got(reinterpret_cast<const char*>(out.data()),
                              std::min(n, ConvertedCapacity(length)));
        if (got != expected && ++failures[l] <= 3) {
          ADD_FAILURE() << loops[l].name << ", " << length << " bytes, " << what;
        }
      }
    }
  }
  for (std::size_t l = 0; l < loops.size(); ++l) EXPECT_EQ(failures[l], 0) << loops[l].name;
}

}  // namespace
}  // namespace zeb
