// RunRequest, the Python extension's request block: byte for byte the host's marshalled tree
// for the same values, refilled run after run, and run by the module with each pin's stride.
#include "python/src/run_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "host/module_access/module_loader.h"
#include "host/module_access/request_key.h"
#include "modules/core/settings_tree/xml_node.h"

namespace {

// One request's arguments, handed unchanged to both the host's tree functions and
// RunRequest::fill, so that two blocks made from one Values can be compared byte for byte.
struct Values {
  int32_t width, height, in_stride, out_stride;
  const void* in;
  const void* out;
  FilterParameters parameters;
  bool threads;
};

// The block the bitmorph program's functions make for the same request, with the element's
// keys added to the tree before it is marshalled.
std::vector<uint8_t> host_block(const Values& v, HostCounters& counters,
                                const ElementKeys& element = {}) {
  xml_node root(nullptr, u"", u"", u"");
  add_image_pin(root, request_key(BITMORPH_KEY_InputImage0), request_key(BITMORPH_PIN_NAME_INPUT),
                v.width, v.height, v.in_stride, v.in);
  add_image_pin(root, request_key(BITMORPH_KEY_OutputImage0), request_key(BITMORPH_PIN_NAME_OUTPUT),
                v.width, v.height, v.out_stride, v.out);
  set_parameters(root, v.parameters);
  set_run_hooks(root, counters, v.threads);
  set_element(root, element);
  const std::unique_ptr<uint8_t[]> block = marshal(root);
  // The tree's size leaves out the 4-byte length that the marshalled block begins with, hence the
  // 4 added here and in filled.
  return std::vector<uint8_t>(block.get(), block.get() + root.DangerousGetSize() + 4);
}

// Returns a copy of the block, so a result stays as it was whatever a later fill does to the
// request.
std::vector<uint8_t> filled(RunRequest& request, const Values& v, HostCounters& counters) {
  const uint8_t* block = request.fill(
      v.width, v.height, PinRows{static_cast<const uint8_t*>(v.in), v.in_stride},
      PinRows{static_cast<const uint8_t*>(v.out), v.out_stride}, v.parameters, counters, v.threads);
  uint32_t size = 0;
  // The length is stored low byte first: 2C 01 00 00 reads as 300, and 304 bytes are copied.
  // Widening to uint32_t before the shift keeps a top byte of 0x80 or more out of an int's sign
  // bit.
  for (int i = 0; i < 4; ++i) size |= uint32_t{block[i]} << (8 * i);
  return std::vector<uint8_t>(block, block + size + 4);
}

TEST(RunRequest, BlockIsTheHostTreeMarshalledRunAfterRun) {
  static uint8_t buffers[2];
  HostCounters counters;
  // From all zeros and null pointers to the ends of the int32_t range. The blocks are only
  // compared and no filter runs on them, so the pointers need not lead to real images. The widest
  // row, 2147483647 pixels, takes 268435456 bytes.
  const Values cases[] = {
      {0, 0, 0, 0, nullptr, nullptr, {0, 0, {}}, false},
      {768, 64, 96, 96, &buffers[0], &buffers[1], {10, 0, {}}, true},
      {1, 1, 1, 7, &buffers[1], &buffers[0], {-2147483647 - 1, 1, {}}, false},
      {2147483647,
       1,
       268435456,
       2147483647,
       reinterpret_cast<const void*>(~uintptr_t{0} >> 1),
       reinterpret_cast<const void*>(~uintptr_t{0}),
       {2147483647, -5, {}},
       true},
  };
  RunRequest request;
  // One request serves all cases, while host_block builds a new tree each time. In the second
  // round the all-zero case follows the largest values, so anything a longer value left behind
  // would show.
  for (int round = 0; round < 2; ++round) {
    for (const Values& v : cases) {
      EXPECT_EQ(filled(request, v, counters), host_block(v, counters))
          << v.width << " x " << v.height << ", iterations " << v.parameters.iterations;
    }
  }
}

TEST(RunRequest, ElementKeysAreInTheTemplate) {
  static uint8_t buffers[2];
  HostCounters counters;
  const Values v{129, 17, 17, 24, &buffers[0], &buffers[1], {-3, 1, {}}, true};
  // Either a width and height or a footprint string with both sizes 0. The element is given at
  // construction and not to fill, so each needs its own request, and the second round shows that
  // refilling keeps its keys.
  const ElementKeys elements[] = {
      {1, 1, {}}, {32767, 1, {}}, {1, 21, {}}, {0, 0, "010/111/010"}, {0, 0, "0/1"}};
  for (const ElementKeys& element : elements) {
    RunRequest request(element);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(filled(request, v, counters), host_block(v, counters, element))
          << element.width << " x " << element.height << " " << element.footprint;
    }
  }
}

// Pixel (x, y) of MSB-first rows; set = the module's white.
bool bit(const std::vector<uint8_t>& rows, int32_t stride, int32_t x, int32_t y) {
  // Pixel 10 is bit 5 of byte 1. Nothing is range-checked here: x and y must lie inside the image.
  return (rows[static_cast<size_t>(y) * stride + x / 8] >> (7 - x % 8)) & 1;
}

// One module pass over the set (white) bits: the module's erosion (FilteringIterationsLimit < 0,
// which thins the black) sets a pixel with a set pixel in its 3 x 3 window, its dilation clears
// one with a clear pixel there; the window is cut at the image's edges.
std::vector<uint8_t> reference_pass(const std::vector<uint8_t>& in, int32_t stride, int32_t width,
                                    int32_t height, bool grows_white) {
  // Starting from zeros, only set pixels need writing and the padding bits stay clear. A separate
  // output keeps every window reading the state before this pass.
  std::vector<uint8_t> out(in.size(), 0);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      bool any = false;
      bool all = true;
      for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
          const int32_t nx = x + dx;
          const int32_t ny = y + dy;
          // Pixels outside count as neither set nor clear, so a corner is decided by 4 pixels. The
          // centre is always inside, so the window is never empty.
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const bool b = bit(in, stride, nx, ny);
          any = any || b;
          all = all && b;
        }
      }
      if (grows_white ? any : all) out[static_cast<size_t>(y) * stride + x / 8] |= 0x80 >> (x % 8);
    }
  }
  return out;
}

TEST(RunRequest, TheModuleRunsItWithEachPinsOwnStride) {
  const FilterModule module = FilterModule::open(BITMORPH_MODULE_FILE);
  constexpr int32_t width = 37;
  constexpr int32_t height = 11;
  // 5 bytes for 37 pixels, leaving 3 padding bits; the strides become 8 and 10, so using one pin's
  // stride for the other would misplace every row after the first.
  constexpr int32_t row_bytes = (width + 7) / 8;
  constexpr int32_t in_stride = row_bytes + 3;
  constexpr int32_t out_stride = row_bytes + 5;
  std::mt19937 random(7);
  std::vector<uint8_t> in(static_cast<size_t>(in_stride) * height);
  // The AND leaves about a quarter of the bits set. Padding bits and the bytes between rows are
  // random too, so treating them as pixels could change the result.
  for (uint8_t& byte : in) byte = static_cast<uint8_t>(random() & random());
  std::vector<uint8_t> compact(static_cast<size_t>(row_bytes) * height);
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(&compact[static_cast<size_t>(y) * row_bytes],
                &in[static_cast<size_t>(y) * in_stride], row_bytes);
  }
  RunRequest request;
  for (const FilterParameters& parameters :
       {FilterParameters{2, 0, {}}, FilterParameters{-1, 0, {}}, FilterParameters{1, 1, {}}}) {
    for (const bool threads : {false, true}) {
      std::vector<uint8_t> out(static_cast<size_t>(out_stride) * height, 0xA5);
      HostCounters counters;
      const uint8_t* block =
          request.fill(width, height, PinRows{in.data(), in_stride},
                       PinRows{out.data(), out_stride}, parameters, counters, threads);
      ASSERT_TRUE(module.api().ExecuteFilter(block));
      EXPECT_EQ(load_counter(counters.processing_size), width * height);
      EXPECT_EQ(load_counter(counters.processing_ptr), width * height);
      EXPECT_EQ(load_counter(counters.kill_signal), 0);

      std::vector<uint8_t> expected = compact;
      // An alternating iteration is two passes, one each way; doubling relies on iterations being
      // positive there, as in the table above.
      const int32_t passes =
          parameters.alternating != 0 ? 2 * parameters.iterations : std::abs(parameters.iterations);
      for (int32_t pass = 0; pass < passes; ++pass) {
        // Iterations 2 shrinks white in both passes and -1 grows it; 1 with alternating shrinks in
        // pass 0 and grows in pass 1.
        const bool grows_white =
            (parameters.iterations < 0) == (pass % 2 == 0 || parameters.alternating == 0);
        expected = reference_pass(expected, row_bytes, width, height, grows_white);
      }
      // Pixels are compared one by one, so the output's padding bits are not checked, nor are
      // bytes 5 to 7 of each row.
      for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
          EXPECT_EQ(bit(out, out_stride, x, y), bit(expected, row_bytes, x, y))
              << "pixel " << x << ", " << y << ", iterations " << parameters.iterations
              << ", alternating " << parameters.alternating << ", threads " << threads;
        }
        // Past the input's stride the output row keeps what was there.
        for (int32_t k = in_stride; k < out_stride; ++k) {
          EXPECT_EQ(out[static_cast<size_t>(y) * out_stride + k], 0xA5) << "row " << y;
        }
      }
    }
  }
}

}  // namespace
