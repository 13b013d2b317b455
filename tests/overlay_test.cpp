// One file seen through an overlay (overlayfs) and in its layer shows two devices; an output
// that may be the input so seen is not deleted, and the input stays as it was. Mounting an
// overlay needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace zeb::test {
namespace {

const std::string kInput = "NAME\tCITY\rAda\tLondon\r";

// An overlay of the folders lower and upper of a fresh folder, mounted on its folder merged and
// unmounted after.
class Overlay {
 public:
  Overlay() {
    for (const char* part : {"lower", "upper", "work", "merged", "elsewhere"}) {
      std::filesystem::create_directory(dir_ / part);
    }
    WriteFile(dir_ / "lower/in", kInput);
    WriteFile(dir_ / "upper/up", kInput);
    if (geteuid() != 0) {
      reason_ = "mounting an overlay needs root";
      return;
    }
    const std::string command = "mount -t overlay zeb-test -o lowerdir=" + dir_ / "lower" +
                                ",upperdir=" + dir_ / "upper" + ",workdir=" + dir_ / "work" + " '" +
                                dir_ / "merged" + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      reason_ = "mount -t overlay failed here (no overlay file system in this kernel?)";
      return;
    }
    mounted_ = true;
  }
  ~Overlay() {
    if (!mounted_) return;
    const std::string command = "umount '" + dir_ / "merged" + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot unmount " << dir_ / "merged";
  }
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  const std::string& reason() const { return reason_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

TEST(OverlayTest, TheInputSeenThroughAnOverlayIsNotDeleted) {
  struct Case {
    const char* what;
    std::string input, output;
    bool refused;
  };
  const Case cases[] = {
      {"the input through the overlay, the output its file in the lower layer", "merged/in",
       "lower/in", true},
      {"the input in the upper layer, the output the same file through the overlay", "upper/up",
       "merged/up", true},
      {"the input through the overlay, an output elsewhere", "merged/in", "elsewhere/out", false},
      {"the input in the lower layer, a new output through the overlay", "lower/in", "merged/new",
       false},
  };
  for (const Case& c : cases) {
    const Overlay overlay;
    if (!overlay.reason().empty()) GTEST_SKIP() << overlay.reason();
    const TempDir& dir = overlay.dir();
    if (c.output == "elsewhere/out") WriteFile(dir / "elsewhere/out", "old output");
    RunOptions options;
    options.dir = dir.path();
    const RunResult r = RunZeb({c.input, c.output}, options);
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 255) << c.what;
      EXPECT_TRUE(r.out.ends_with(Report("File already open", "0201:0000")))
          << c.what << ": " << r.out;
      EXPECT_EQ(ReadFile(dir / c.output), kInput) << c.what;
    } else {
      EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.out;
      EXPECT_EQ(ReadFile(dir / c.output), ReferenceConvert(kInput)) << c.what;
    }
    EXPECT_EQ(ReadFile(dir / c.input), kInput) << c.what;
  }
}

}  // namespace
}  // namespace zeb::test
