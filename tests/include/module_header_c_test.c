// A host written in C against bitmorph/module.h alone: the header compiles as C, names every
// entry point the module exports, and describes the blocks the module writes.
//
//   main()        loads the module named by argv[1] and runs the checks below in order
//   resolve()     one entry point by the header's name constant
//   walk()        one record of a block and its children, counting the names of interest
//   put_node()    one record of a request block, written with the header's keys alone
//   run_filter()  one erosion and one dilation of a small image through ExecuteFilter
//
// Notes
//  1. ISO C has no conversion between object and function pointers, so dlsym's result is
//     copied into the function pointer (the way POSIX hosts do it without a warning).
//  2. The GetSupportedFormats answer is read with nothing but the header's description of a
//     block, and must hold each of its keys exactly as often as the module's two pins and root
//     give them: a key spelled otherwise in the header or in the module is missing here.
//  3. The module stays loaded until the process ends, as a host keeps it
//     (host/module_access/module_loader.h).
//  4. run_filter's images are heap buffers of exactly stride x height bytes, so a sanitizer
//     build sees any byte the module touches past them. Pixel (x, y) is bit 7 - x % 8 of byte
//     y * stride + x / 8; set is white background, clear a black object pixel.
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bitmorph/module.h"

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "module_header_c_test: %s\n", what);
    ++failures;
  }
}

// `fn`: the address of a function pointer of `fn_size` bytes (note 1).
static void resolve(void* handle, const char* name, void* fn, size_t fn_size) {
  void* symbol = dlsym(handle, name);
  if (symbol == NULL) {
    fprintf(stderr, "module_header_c_test: no entry point %s\n", name);
    ++failures;
  }
  memcpy(fn, &symbol, fn_size);
}

#define RESOLVE(handle, name, fn) resolve(handle, BITMORPH_SYMBOL_##name, &(fn), sizeof(fn))

struct cursor {
  const unsigned char* at;
  const unsigned char* end;
};

// A 32-bit little-endian field; 0 when the block ends first.
static int read_u32(struct cursor* c, uint32_t* value) {
  if (c->end - c->at < 4) return 0;
  *value = (uint32_t)c->at[0] | (uint32_t)c->at[1] << 8 | (uint32_t)c->at[2] << 16 |
           (uint32_t)c->at[3] << 24;
  c->at += 4;
  return 1;
}

// True when the `units` UTF-16LE code units at `text` spell the ASCII `key`.
static int spells(const unsigned char* text, uint32_t units, const char* key) {
  if (strlen(key) != units) return 0;
  for (uint32_t i = 0; i < units; ++i) {
    if (text[2 * i] != (unsigned char)key[i] || text[2 * i + 1] != 0) return 0;
  }
  return 1;
}

struct key_count {
  const char* key;
  int expected;
  int seen;
};

// Reads one record and its children; adds each node's name to `keys`. 0 on a damaged block.
static int walk(struct cursor* c, struct key_count* keys, size_t key_total, int depth) {
  if (depth > 8) return 0;
  const unsigned char* name = NULL;
  uint32_t name_units = 0;
  for (int field = 0; field < 3; ++field) {  // name, attribute text, value
    uint32_t units = 0;
    if (!read_u32(c, &units) || (uint32_t)(c->end - c->at) / 2 < units) return 0;
    if (field == 0) {
      name = c->at;
      name_units = units;
    }
    c->at += 2 * (size_t)units;
  }
  for (size_t k = 0; k < key_total; ++k) {
    if (spells(name, name_units, keys[k].key)) ++keys[k].seen;
  }
  uint32_t children = 0;
  if (!read_u32(c, &children)) return 0;
  for (uint32_t i = 0; i < children; ++i) {
    if (!walk(c, keys, key_total, depth + 1)) return 0;
  }
  return 1;
}

static void check_supported_formats(const unsigned char* block) {
  // Once at the root, or once in each of the two pins.
  struct key_count keys[] = {
      {BITMORPH_KEY_InputImageCount, 1, 0},
      {BITMORPH_KEY_OutputImageCount, 1, 0},
      {BITMORPH_KEY_InputImage0, 1, 0},
      {BITMORPH_KEY_OutputImage0, 1, 0},
      {BITMORPH_KEY_PinName, 2, 0},
      {BITMORPH_KEY_Width, 2, 0},
      {BITMORPH_KEY_Height, 2, 0},
      {BITMORPH_KEY_Stride, 2, 0},
      {BITMORPH_KEY_Packed, 2, 0},
      {BITMORPH_KEY_Interleaved, 2, 0},
      {BITMORPH_KEY_ChannelCount, 2, 0},
      {BITMORPH_KEY_PixelSize, 2, 0},
      {BITMORPH_KEY_Data, 2, 0},
      {BITMORPH_KEY_ChannelsBitAllocation, 2, 0},
      {BITMORPH_KEY_Channel0, 2, 0},
  };
  const size_t key_total = sizeof keys / sizeof keys[0];
  struct cursor c = {block, block + 4};
  uint32_t size = 0;
  read_u32(&c, &size);
  c.end = block + 4 + size;
  check(walk(&c, keys, key_total, 0), "GetSupportedFormats: the block does not read as records");
  check(c.at == c.end, "GetSupportedFormats: the records do not fill the block's byte count");
  for (size_t k = 0; k < key_total; ++k) {
    if (keys[k].seen != keys[k].expected) {
      fprintf(stderr, "module_header_c_test: key %s seen %d times, expected %d\n", keys[k].key,
              keys[k].seen, keys[k].expected);
      ++failures;
    }
  }
}

// A request block under construction; `ok` drops to 0 once the buffer is too small.
struct writer {
  unsigned char* at;
  unsigned char* end;
  int ok;
};

static void put_u32(struct writer* w, uint32_t value) {
  if (w->end - w->at < 4) {
    w->ok = 0;
    return;
  }
  for (int i = 0; i < 4; ++i) *w->at++ = (unsigned char)(value >> (8 * i));
}

// An ASCII text as its UTF-16LE length and code units.
static void put_text(struct writer* w, const char* ascii) {
  const size_t units = strlen(ascii);
  put_u32(w, (uint32_t)units);
  if ((size_t)(w->end - w->at) < 2 * units) {
    w->ok = 0;
    return;
  }
  for (size_t i = 0; i < units; ++i) {
    *w->at++ = (unsigned char)ascii[i];
    *w->at++ = 0;
  }
}

// A record whose `children` records the caller writes next.
static void put_node(struct writer* w, const char* key, const char* value, uint32_t children) {
  put_text(w, key);
  put_text(w, "");
  put_text(w, value);
  put_u32(w, children);
}

static void put_int(struct writer* w, const char* key, long value) {
  char text[24];
  snprintf(text, sizeof text, "%ld", value);
  put_node(w, key, text, 0);
}

static void put_address(struct writer* w, const char* key, const void* address) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIdPTR, (intptr_t)address);
  put_node(w, key, text, 0);
}

static void put_pin(struct writer* w, const char* key, const char* pin_name, int width, int height,
                    int stride, const void* data) {
  put_node(w, key, "", 10);
  put_node(w, BITMORPH_KEY_PinName, pin_name, 0);
  put_int(w, BITMORPH_KEY_Width, width);
  put_int(w, BITMORPH_KEY_Height, height);
  put_int(w, BITMORPH_KEY_Stride, stride);
  put_int(w, BITMORPH_KEY_Packed, 1);
  put_int(w, BITMORPH_KEY_Interleaved, 1);
  put_int(w, BITMORPH_KEY_ChannelCount, 1);
  put_int(w, BITMORPH_KEY_PixelSize, 1);
  put_address(w, BITMORPH_KEY_Data, data);
  put_node(w, BITMORPH_KEY_ChannelsBitAllocation, "", 1);
  put_int(w, BITMORPH_KEY_Channel0, 1);
}

enum { kWidth = 12, kHeight = 5, kStride = 2, kBytes = kStride * kHeight };

static int pixel(const unsigned char* image, int x, int y) {
  return (image[y * kStride + x / 8] >> (7 - x % 8)) & 1;
}

// Byte i of the input: white, with a black 3 x 3 square at columns 4-6, rows 1-3.
static unsigned char input_byte(int i) {
  const int row = i / kStride;
  return i % kStride == 0 && row >= 1 && row <= 3 ? 0xf1 : 0xff;
}

// One erosion leaves the square's centre; one dilation grows it to columns 3-7, rows 0-4.
static void run_filter(bitmorph_ExecuteFilter_fn execute_filter) {
  static const struct {
    int iterations;
    int first_x, last_x, first_y, last_y;  // the black pixels expected
  } cases[] = {{-1, 5, 5, 2, 2}, {1, 3, 7, 0, 4}};
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    unsigned char* input = malloc(kBytes);
    unsigned char* output = malloc(kBytes);
    int32_t* counters = malloc(4 * sizeof(int32_t));  // size, progress, kill flag, passes
    if (input == NULL || output == NULL || counters == NULL) {
      check(0, "run_filter: out of memory");
      free(input);
      free(output);
      free(counters);
      return;
    }
    for (int i = 0; i < kBytes; ++i) input[i] = input_byte(i);
    memset(output, 0x55, kBytes);
    counters[0] = counters[1] = counters[3] = -1;
    counters[2] = 0;

    unsigned char block[4096];
    struct writer w = {block + 4, block + sizeof block, 1};
    put_node(&w, "", "", 10);
    put_pin(&w, BITMORPH_KEY_InputImage0, BITMORPH_PIN_NAME_INPUT, kWidth, kHeight, kStride, input);
    put_pin(&w, BITMORPH_KEY_OutputImage0, BITMORPH_PIN_NAME_OUTPUT, kWidth, kHeight, kStride,
            output);
    put_int(&w, BITMORPH_KEY_FilteringIterationsLimit, cases[k].iterations);
    put_int(&w, BITMORPH_KEY_Alternating, 0);
    put_int(&w, BITMORPH_KEY_nCore_Enabled, 0);
    put_int(&w, BITMORPH_KEY_nCore_ExecutionSize, 2);
    put_address(&w, BITMORPH_KEY_Processing_Size, &counters[0]);
    put_address(&w, BITMORPH_KEY_Processing_Ptr, &counters[1]);
    put_address(&w, BITMORPH_KEY_nCore_KillSignal, &counters[2]);
    put_address(&w, BITMORPH_KEY_Processing_Passes, &counters[3]);
    check(w.ok, "run_filter: the request does not fit its buffer");
    struct writer size = {block, block + 4, 1};
    put_u32(&size, (uint32_t)(w.at - (block + 4)));

    if (w.ok) {
      check(execute_filter(block), "ExecuteFilter refuses a complete request");
      int wrong = 0;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const int black = x >= cases[k].first_x && x <= cases[k].last_x &&
                            y >= cases[k].first_y && y <= cases[k].last_y;
          wrong += pixel(output, x, y) != !black;
        }
      }
      if (wrong != 0) {
        fprintf(stderr, "module_header_c_test: iterations %d: %d pixels wrong\n",
                cases[k].iterations, wrong);
        ++failures;
      }
      check(counters[0] == kWidth * kHeight,
            "ExecuteFilter: Processing_Size is not width x height");
      check(counters[1] == kWidth * kHeight, "ExecuteFilter: Processing_Ptr is not width x height");
      check(counters[2] == 0, "ExecuteFilter: the kill flag is raised");
      check(counters[3] == 1, "ExecuteFilter: Processing_Passes is not the one pass run");
      int written = 0;
      for (int i = 0; i < kBytes; ++i) written += input[i] != input_byte(i);
      check(written == 0, "ExecuteFilter wrote the input");
    }
    free(input);
    free(output);
    free(counters);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: module_header_c_test MODULE\n");
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "module_header_c_test: %s\n", dlerror());
    return 1;
  }
  const char* file_name = strrchr(argv[1], '/') != NULL ? strrchr(argv[1], '/') + 1 : argv[1];
  check(strcmp(file_name, BITMORPH_MODULE_FILE_NAME) == 0,
        "the module's file is not named " BITMORPH_MODULE_FILE_NAME);

  bitmorph_GetAPIVersion_fn get_api_version = NULL;
  bitmorph_GetFilterName_fn get_filter_name = NULL;
  bitmorph_GetFilterGroupName_fn get_filter_group_name = NULL;
  bitmorph_GetFilterVersion_fn get_filter_version = NULL;
  bitmorph_CanLocalize_fn can_localize = NULL;
  bitmorph_GetSupportedFormats_fn get_supported_formats = NULL;
  bitmorph_CreateFilterSettings_fn create_filter_settings = NULL;
  bitmorph_ExecuteFilter_fn execute_filter = NULL;
  bitmorph_ReleaseBlock_fn release_block = NULL;
  bitmorph_ReleaseImageBuffer_fn release_image_buffer = NULL;
  RESOLVE(handle, GetAPIVersion, get_api_version);
  RESOLVE(handle, GetFilterName, get_filter_name);
  RESOLVE(handle, GetFilterGroupName, get_filter_group_name);
  RESOLVE(handle, GetFilterVersion, get_filter_version);
  RESOLVE(handle, CanLocalize, can_localize);
  RESOLVE(handle, GetSupportedFormats, get_supported_formats);
  RESOLVE(handle, CreateFilterSettings, create_filter_settings);
  RESOLVE(handle, ExecuteFilter, execute_filter);
  RESOLVE(handle, ReleaseBlock, release_block);
  RESOLVE(handle, ReleaseImageBuffer, release_image_buffer);
  if (failures != 0) return 1;

  check(get_api_version() == BITMORPH_API_VERSION, "GetAPIVersion is not BITMORPH_API_VERSION");
  const char* name = get_filter_name();
  const char* group = get_filter_group_name();
  check(name != NULL && name[0] != '\0', "GetFilterName gives no name");
  check(group != NULL && group[0] != '\0', "GetFilterGroupName gives no name");
  check(get_filter_version() > 0, "GetFilterVersion is not positive");
  check(!can_localize(), "CanLocalize is true");

  unsigned char* formats = get_supported_formats();
  check(formats != NULL, "GetSupportedFormats gives no block");
  if (formats != NULL) check_supported_formats(formats);
  release_block(formats);

  // The failure results of a missing request, and the no-op releases of NULL.
  check(create_filter_settings(NULL, true) == NULL, "CreateFilterSettings(NULL) gives a block");
  check(!execute_filter(NULL), "ExecuteFilter(NULL) succeeds");
  release_block(NULL);
  release_image_buffer(NULL);

  run_filter(execute_filter);

  if (failures == 0) printf("module_header_c_test: passed\n");
  return failures == 0 ? 0 : 1;
}
