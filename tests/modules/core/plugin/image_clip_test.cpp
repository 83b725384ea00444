// Pixel helpers on a request's pins: ClipImage between "InputImage0" and "OutputImage0" on
// exact-size buffers (ASan sees any byte outside them), and UpdateDestinationPointer.
#include "modules/core/plugin/image_clip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/core/engine/pixel_access.h"
#include "modules/core/plugin/image_pins.h"
#include "modules/core/settings_tree/xml_node.h"

namespace {

using FilterSpace::ClipImage;
using FilterSpace::ClipRectangle;
using FilterSpace::UpdateDestinationPointer;
using Bytes = std::vector<uint8_t>;

// An image whose buffer is exactly stride x height bytes.
struct Image {
  // Declaration order matters: members are initialised in this order, and pixels takes its size
  // from stride, which must therefore be set first.
  int32_t width, height, bits, stride;
  Bytes pixels;
  // The stride is the row's bits rounded up to whole bytes, without padding: 120 pixels take 120
  // bytes at 8 bits and 360 at 24.
  Image(int32_t w, int32_t h, int32_t b, std::mt19937& rng)
      : width(w), height(h), bits(b), stride((w * b + 7) / 8), pixels(stride * h) {
    for (uint8_t& v : pixels) v = static_cast<uint8_t>(rng());
  }
};

// A request holding the two pins, as a host would send it.
struct Request {
  xml_node root{nullptr, u"Root", u"", u""};
  // Appends an empty pin and returns a pointer that root keeps owning. The pin stores the address
  // of root as its parent, so a Request must stay where it was built.
  xml_node* Pin(const char16_t* name) {
    root.children.push_back(std::make_unique<xml_node>(&root, name, u"", u""));
    return root.children.back().get();
  }
  // The pins receive the addresses of the two pixel buffers, not copies. Both images must outlive
  // the request, and their vectors must not be resized meanwhile.
  Request(Image& in, Image& out) {
    FilterSpace::CreateImageSetting(Pin(u"InputImage0"), u"Input", in.width, in.height, in.stride,
                                    1, 1, 1, in.bits, in.pixels.data());
    FilterSpace::CreateImageSetting(Pin(u"OutputImage0"), u"Output", out.width, out.height,
                                    out.stride, 1, 1, 1, out.bits, out.pixels.data());
  }
  // A null key returns the pin itself, which the tests use to remove one of its children. Callers
  // dereference the result unchecked, so the names they pass must exist.
  xml_node* Child(const char16_t* pin, const char16_t* key) {
    xml_node* node = nullptr;
    if (!root.XmlGetChildByName(node, pin) || key == nullptr) return node;
    xml_node* child = nullptr;
    node->XmlGetChildByName(child, key);
    return child;
  }
};

// The output as a per-pixel copy of rectangle r would leave it.
Bytes ExpectedClip(const Image& in, const Image& out, const ClipRectangle& r) {
  // Starting from the output's present bytes means that pixels outside the rectangle are expected
  // to stay as they were. This must therefore run before ClipImage changes the output.
  Bytes expected = out.pixels;
  for (int32_t y = 0; y < r.h; ++y) {
    for (int32_t x = 0; x < r.w; ++x) {
      // The rectangle's corner applies to the input alone: input pixel (r.x + x, r.y + y) lands at
      // (x, y) of the output.
      FilterSpace::SetPixelValue(
          expected.data(), out.stride, x, y, in.bits, out.bits,
          FilterSpace::GetPixelValue(in.pixels.data(), in.stride, r.x + x, r.y + y, in.bits));
    }
  }
  return expected;
}

TEST(ClipImageTree, ClampsToBothPins) {
  struct Case {
    const char* what;
    int32_t in_w, in_h, out_w, out_h;
    int32_t sx, sy, sw, sh;
    // The expected source rectangle as x, y, w, h, after the requested one has been limited.
    ClipRectangle copied;
  };
  // A size of 0 asks for all that is left. The limit is the smaller of the two images, less the
  // corner: input 120 x 7, output 50 x 3 and corner (10, 1) give 50 - 10 = 40 by 3 - 1 = 2. A
  // corner past the end moves back to the last pixel, so (100, 5) in a 60 x 4 input becomes (59,
  // 3) with size 1 x 1.
  const Case cases[] = {
      {"negative corner, whole rows", 120, 7, 120, 7, -5, 0, 0, 0, {0, 0, 120, 7}},
      {"corner 20 pixels from the edge", 120, 7, 120, 7, 100, 0, 0, 0, {100, 0, 20, 7}},
      {"inside", 120, 7, 120, 7, 10, 2, 30, 3, {10, 2, 30, 3}},
      {"size past the edge", 120, 7, 120, 7, 110, 5, 30, 10, {110, 5, 10, 2}},
      {"output smaller than the input", 120, 7, 50, 3, 10, 1, 0, 0, {10, 1, 40, 2}},
      {"output larger than the input", 60, 4, 120, 7, 0, 0, 0, 0, {0, 0, 60, 4}},
      {"output larger, corner past the input", 60, 4, 120, 7, 100, 5, 10, 10, {59, 3, 1, 1}},
      {"output wider, input taller", 60, 9, 120, 5, 30, 2, 100, 100, {30, 2, 30, 3}},
  };
  std::mt19937 rng(9);
  for (int32_t bits : {8, 24}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << bits << " bits: " << c.what);
      Image in(c.in_w, c.in_h, bits, rng);
      Image out(c.out_w, c.out_h, bits, rng);
      Request request(in, out);
      const Bytes expected = ExpectedClip(in, out, c.copied);
      ClipImage(&request.root, c.sx, c.sy, c.sw, c.sh);
      // The whole buffer is compared, so a byte written outside the rectangle fails the case just
      // as a missing one does.
      EXPECT_EQ(out.pixels, expected);
    }
  }
}

TEST(ClipImageTree, InconsistentRequestsCopyNothing) {
  const struct {
    const char* what;
    // Each case makes one change to a request that was valid before. The lambdas capture nothing,
    // which lets them convert to this plain function pointer.
    void (*spoil)(Request&);
  } cases[] = {
      {"pins differ in Interleaved",
       [](Request& r) { r.Child(u"OutputImage0", u"Interleaved")->value = u"0"; }},
      {"pins differ in Packed",
       [](Request& r) { r.Child(u"InputImage0", u"Packed")->value = u"0"; }},
      {"pins differ in PixelSize",
       [](Request& r) { r.Child(u"OutputImage0", u"PixelSize")->value = u"24"; }},
      {"no input buffer", [](Request& r) { r.Child(u"InputImage0", u"Data")->value = u"0"; }},
      {"no output buffer", [](Request& r) { r.Child(u"OutputImage0", u"Data")->value = u"0"; }},
      {"input pin without Data",
       [](Request& r) { r.Child(u"InputImage0", nullptr)->XmlRemoveChildByName(u"Data"); }},
      {"output pin without Width",
       [](Request& r) { r.Child(u"OutputImage0", nullptr)->XmlRemoveChildByName(u"Width"); }},
      {"no output pin", [](Request& r) { r.root.XmlRemoveChildByName(u"OutputImage0"); }},
      {"no input pin", [](Request& r) { r.root.XmlRemoveChildByName(u"InputImage0"); }},
      {"one bit per pixel",
       [](Request& r) {
         // Both pins get the same value, so they still agree with each other and the refusal has
         // to come from the pixel size itself.
         r.Child(u"InputImage0", u"PixelSize")->value = u"1";
         r.Child(u"OutputImage0", u"PixelSize")->value = u"1";
       }},
      {"empty output", [](Request& r) { r.Child(u"OutputImage0", u"Height")->value = u"0"; }},
  };
  std::mt19937 rng(10);
  for (const auto& c : cases) {
    // Both images have the same size and depth, so the unspoiled request would copy everything.
    // With random content, such a copy would show in the output.
    Image in(16, 4, 8, rng);
    Image out(16, 4, 8, rng);
    const Bytes untouched = out.pixels;
    Request request(in, out);
    c.spoil(request);
    ClipImage(&request.root, 0, 0, 0, 0);
    EXPECT_EQ(out.pixels, untouched) << c.what;
  }
  // There is nothing to compare for a null root; the call just has to return.
  ClipImage(static_cast<xml_node*>(nullptr), 0, 0, 0, 0);
}

// Writes the address as a signed decimal number, the form expected in a pin's Data. The digits and
// a possible minus sign are ASCII, so each char widens to one char16_t unchanged.
std::u16string AddressText(const void* p) {
  const std::string digits = std::to_string(reinterpret_cast<intptr_t>(p));
  return std::u16string(digits.begin(), digits.end());
}

TEST(UpdateDestinationPointer, SetsStrideAndData) {
  std::mt19937 rng(11);
  Image in(8, 2, 8, rng);
  Image out(8, 2, 8, rng);
  uint8_t buffer[16] = {};

  Request both(in, out);
  // The stride 4096 does not match the 16-byte buffer and need not: the checks concern the text
  // stored in the tree, not any pixels.
  UpdateDestinationPointer(&both.root, 4096, buffer);
  EXPECT_EQ(both.Child(u"OutputImage0", u"Stride")->value, u"4096");
  EXPECT_EQ(both.Child(u"OutputImage0", u"Data")->value, AddressText(buffer));
  // The input pin keeps its own stride, 8 pixels of 8 bits.
  EXPECT_EQ(both.Child(u"InputImage0", u"Stride")->value, u"8");

  Request no_data(in, out);
  no_data.Child(u"OutputImage0", nullptr)->XmlRemoveChildByName(u"Data");
  // A missing Data child does not prevent the new Stride from being stored.
  UpdateDestinationPointer(&no_data.root, 64, buffer);
  EXPECT_EQ(no_data.Child(u"OutputImage0", u"Stride")->value, u"64");

  Request no_stride(in, out);
  no_stride.Child(u"OutputImage0", nullptr)->XmlRemoveChildByName(u"Stride");
  UpdateDestinationPointer(&no_stride.root, 64, buffer);
  // The reverse does not hold: without a Stride child, Data keeps the old buffer's address. A
  // caller thus cannot end up with the new address beside a stride that was never set.
  EXPECT_EQ(no_stride.Child(u"OutputImage0", u"Data")->value, AddressText(out.pixels.data()));

  Request no_pin(in, out);
  no_pin.root.XmlRemoveChildByName(u"OutputImage0");
  UpdateDestinationPointer(&no_pin.root, 64, buffer);
  // When the output pin is absent, the input pin must not be changed in its place.
  EXPECT_EQ(no_pin.Child(u"InputImage0", u"Stride")->value, u"8");

  UpdateDestinationPointer(nullptr, 64, buffer);
}

}  // namespace
