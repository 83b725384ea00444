// page_blocks: mapped byte buffers and the kept scratch blocks (see page_blocks.h).
#include "python/src/page_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// Smaller blocks are rounded to this size and larger ones to kHugePage; size_for() and the
// constructor choose between them by the same kHugeFrom test.
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;

// Works by integer division, so an exact multiple stays as it is: 4096 gives 4096 and 4097 gives
// 8192.
size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// One list per thread, so ScratchBlock borrows and gives back without a lock.
std::vector<PageBlock>& kept() {
  thread_local std::vector<PageBlock> blocks;
  return blocks;
}

}  // namespace

size_t PageBlock::size_for(size_t size) {
  // A size of 0 counts as 1 and so gets a whole page; 2 MB plus one byte gets 4 MB.
  return round_up(std::max<size_t>(size, 1), size >= kHugeFrom ? kHugePage : kPage);
}

PageBlock::PageBlock(size_t size) {
  const bool huge = size >= kHugeFrom;
  const size_t length = size_for(size);
  // mmap aligns only to a page, so 2 MB more are mapped to be sure that an aligned run of `length`
  // bytes lies inside.
  const size_t mapped = huge ? length + kHugePage : length;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<uint8_t*>(raw);
  if (huge) {
    // Trim to a 2 MB-aligned run of `length` bytes.
    const auto address = reinterpret_cast<uintptr_t>(start);
    // For a start 4096 bytes past a 2 MB boundary, head is 2 MB - 4096 and the tail cut off below
    // is 4096. An aligned start has head 0, which munmap would reject as a length.
    const size_t head = round_up(address, kHugePage) - address;
    if (head > 0) munmap(start, head);
    if (kHugePage - head > 0) munmap(start + head + length, kHugePage - head);
    start += head;
    madvise(start, length, MADV_HUGEPAGE);
  }
  data_ = start;
  size_ = length;
}

PageBlock::~PageBlock() {
  if (data_ != nullptr) munmap(data_, size_);
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  // Without this test a self-move would unmap the block and then keep its stale address.
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ScratchBlock::ScratchBlock(int64_t size) {
  const auto wanted = static_cast<size_t>(std::max<int64_t>(size, 1));
  if (wanted < kHugeFrom) {
    small_ = std::make_unique_for_overwrite<uint8_t[]>(wanted);
    data_ = small_.get();
    return;
  }
  std::vector<PageBlock>& blocks = kept();
  // The smallest kept block that holds it.
  auto best = blocks.end();
  // Best fit: with 4, 8 and 16 MB kept, a call for 6 MB borrows the 8 MB block and leaves the 16
  // MB one for a larger call.
  for (auto it = blocks.begin(); it != blocks.end(); ++it) {
    if (it->size() >= wanted && (best == blocks.end() || it->size() < best->size())) best = it;
  }
  if (best != blocks.end()) {
    block_ = std::move(*best);
    blocks.erase(best);
  } else {
    block_ = PageBlock(wanted);
  }
  data_ = block_.data();
}

ScratchBlock::~ScratchBlock() {
  // A null block_ means that the heap served this one; a block over kKeptBytes is unmapped by
  // block_'s own destructor.
  if (block_.data() == nullptr || block_.size() > kKeptBytes) return;
  std::vector<PageBlock>& blocks = kept();
  try {
    blocks.push_back(std::move(block_));
  } catch (const std::bad_alloc&) {
    return;  // block_ is still ours (push_back left it unmoved) and goes now
  }
  if (blocks.size() > kKeptBlocks) {
    // Drop the smallest: the next large call then finds its sizes.
    blocks.erase(std::min_element(
        blocks.begin(), blocks.end(),
        [](const PageBlock& a, const PageBlock& b) { return a.size() < b.size(); }));
  }
}
