// A fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zeb::test {

class TempDir {
 public:
  // In /dev/shm when it is there (large sparse inputs cost nothing), else in TMPDIR or /tmp.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);

// The conversion of `in` one byte at a time: the reference every faster path is checked with.
std::string ReferenceConvert(std::string_view in);

}  // namespace zeb::test
