// One job's memory in zeb-batch: a block of the input and room for its conversion.
#pragma once

#include <memory>
#include <new>

#include "converter/sizes.h"

namespace zeb::batch {

// A block of the input and room for its conversion, page-aligned.
struct Blocks {
  Blocks()
      : in(new (std::align_val_t{kPage}) unsigned char[kBlockSize]),
        out(new (std::align_val_t{kPage}) unsigned char[kConvertedBlockSize]) {}
  struct Free {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t{kPage}); }
  };
  std::unique_ptr<unsigned char[], Free> in, out;
};

}  // namespace zeb::batch
