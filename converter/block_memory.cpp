#include "converter/block_memory.h"

#include <algorithm>
#include <new>

#include "converter/mapping.h"
#include "converter/sizes.h"

namespace zeb {

namespace {

std::size_t RoundUpToPage(std::size_t size) {
  return (size + kPage - 1) / kPage * kPage;
}

}  // namespace

BlockMemory::BlockMemory(std::int64_t length) {
  // The input block on a page of its own, its conversion half a page into one: loads and stores
  // never meet at the same offset within their pages, which would make the loads wait.
  const auto take = [this](int lanes, std::size_t block) {
    const std::size_t out_at = RoundUpToPage(block) + kPage / 2;
    const std::size_t lane_size = RoundUpToPage(out_at + ConvertedCapacity(block));
    memory_.reset(
        new (std::nothrow) unsigned char[kPage + lane_size * static_cast<std::size_t>(lanes)]);
    if (!memory_) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(memory_.get());
    unsigned char* at = memory_.get() + (kPage - address % kPage) % kPage;
    for (int i = 0; i < lanes; ++i, at += lane_size) lane_[i] = {at, at + out_at};
    lanes_ = lanes;
    block_ = block;
    return true;
  };
  if (length >= kLanesFrom && take(kLanes, kBlockSize)) return;
  const auto needed = static_cast<std::size_t>(
      std::clamp<std::int64_t>(length, 1, static_cast<std::int64_t>(kBlockSize)));
  if (!take(1, needed)) throw std::bad_alloc();
}

}  // namespace zeb
