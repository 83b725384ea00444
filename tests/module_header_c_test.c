// A host written in C against bitmorph/module.h alone: the header compiles as C, names every
// entry point the module exports, and describes the blocks the module writes.
//
//   main()        loads the module named by argv[1] and runs the checks below in order
//   resolve()     one entry point by the header's name constant
//   walk()        one record of a block and its children, counting the names of interest
//
// Notes
//  1. ISO C has no conversion between object and function pointers, so dlsym's result is
//     copied into the function pointer (the way POSIX hosts do it without a warning).
//  2. The GetSupportedFormats answer is read with nothing but the header's description of a
//     block, and must hold each of its keys exactly as often as the module's two pins and root
//     give them: a key spelled otherwise in the header or in the module is missing here.
//  3. The module stays loaded until the process ends, as a host keeps it (host/module_loader.h).
#include <dlfcn.h>
#include <stdio.h>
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

  if (failures == 0) printf("module_header_c_test: passed\n");
  return failures == 0 ? 0 : 1;
}
