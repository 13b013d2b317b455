// A fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/reference.h"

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

// Makes a FIFO at `path` and reads what is written to it in a thread, keeping only its length
// and its first and last bytes, so a very large output can be checked without storing it.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path);
  ~FifoReader();
  // Waits until the writer has closed the FIFO.
  void Join();
  std::uint64_t received() const { return received_; }
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }

 private:
  std::string path_;
  std::uint64_t received_ = 0;
  std::string head_, tail_;
  std::thread thread_;
};

}  // namespace zeb::test
