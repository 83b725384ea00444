// bitmorph/module.h: the C interface of the filter module libbitmorph.so, for the authors of
// hosts that load it. C99 or later, or C++.
//
//   BITMORPH_API_VERSION, BITMORPH_MODULE_FILE_NAME   which contract, which file
//   bitmorph_<EntryPoint>_fn                         the ten entry points' pointer types
//   BITMORPH_SYMBOL_<EntryPoint>                     their names, for dlsym
//   BITMORPH_KEY_<Key>                               the keys of requests and answers
//   BITMORPH_PIN_NAME_INPUT, BITMORPH_PIN_NAME_OUTPUT  the pin names the module writes
//
// Notes
//  1. Declarations and macros only: nothing here is defined or linked, and the module itself
//     is loaded at run time (dlopen), never linked.
//  2. A host uses a module only when its GetAPIVersion() equals BITMORPH_API_VERSION: any
//     other number is a contract this header does not describe.
//  3. Every name and key is a narrow ASCII string literal. The module's blocks hold text as
//     UTF-16LE, so a host writes and compares each key unit for unit in that form. The module
//     finds a key whatever its ASCII case, and writes every key spelled as here.
//  4. README.md, "Host contract", has the full rules: failures, cancellation, early stop,
//     threads, what ExecuteFilter refuses.
#ifndef BITMORPH_MODULE_H
#define BITMORPH_MODULE_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The number GetAPIVersion answers.
#define BITMORPH_API_VERSION 1020000
// The module's file: build/plugin/ in a build tree, lib/bitmorph/ in an installed one.
#define BITMORPH_MODULE_FILE_NAME "libbitmorph.so"

// The entry points. Failures are NULL or false; no call ever throws or ends the process.
// Ownership: the host owns its request blocks, image buffers, counters and flag, and the module
// only reads a request during the call. A block the module returns belongs to the host, which
// frees it with ReleaseBlock; an output buffer that CreateFilterSettings made (the answer's
// OutputImage0/Data) is freed with ReleaseImageBuffer. NULL is a no-op for both.
typedef int32_t (*bitmorph_GetAPIVersion_fn)(void);           // BITMORPH_API_VERSION
typedef const char* (*bitmorph_GetFilterName_fn)(void);       // UTF-8, static storage
typedef const char* (*bitmorph_GetFilterGroupName_fn)(void);  // UTF-8, static storage
typedef int32_t (*bitmorph_GetFilterVersion_fn)(void);
typedef bool (*bitmorph_CanLocalize_fn)(void);
typedef void* (*bitmorph_GetSupportedFormats_fn)(void);  // a new block
// A new block holding the completed request, or NULL (also when the dialog was cancelled or
// cannot open). `silent`: no dialog, the request's parameters as they are.
typedef void* (*bitmorph_CreateFilterSettings_fn)(const void* fs, bool silent);
// Runs the request's passes over the host's buffers.
typedef bool (*bitmorph_ExecuteFilter_fn)(const void* fs);
typedef void (*bitmorph_ReleaseBlock_fn)(void* block);
typedef void (*bitmorph_ReleaseImageBuffer_fn)(void* data);

#define BITMORPH_SYMBOL_GetAPIVersion "GetAPIVersion"
#define BITMORPH_SYMBOL_GetFilterName "GetFilterName"
#define BITMORPH_SYMBOL_GetFilterGroupName "GetFilterGroupName"
#define BITMORPH_SYMBOL_GetFilterVersion "GetFilterVersion"
#define BITMORPH_SYMBOL_CanLocalize "CanLocalize"
#define BITMORPH_SYMBOL_GetSupportedFormats "GetSupportedFormats"
#define BITMORPH_SYMBOL_CreateFilterSettings "CreateFilterSettings"
#define BITMORPH_SYMBOL_ExecuteFilter "ExecuteFilter"
#define BITMORPH_SYMBOL_ReleaseBlock "ReleaseBlock"
#define BITMORPH_SYMBOL_ReleaseImageBuffer "ReleaseImageBuffer"

// Blocks. A request or an answer is one block: a 32-bit little-endian byte count S, then S
// bytes holding the root node's record. A record is the node's name, attribute text and value
// (each a 32-bit length in UTF-16 code units, then the code units, little-endian), a 32-bit
// child count, then the children's records. A key is a node's name; the root's name is empty.
// Integers are values in decimal text. An address is the decimal text of the address as a
// signed pointer-width integer (intptr_t).

// Keys of a request's root (ExecuteFilter; CreateFilterSettings also writes the two
// parameters back into its answer, and the element keys where the request held them or the
// dialog changed the element). A request whose element keys the module refuses (a size of 0,
// negative or over its limit, a footprint that is no footprint or disagrees with a size) is
// refused by both calls (NULL or false, nothing written) with the message
// "XmlToMyStruct - 3 - True" or "... - False", as for a missing key.
#define BITMORPH_KEY_InputImage0 "InputImage0"  // the input pin (required)
// The output pin: required by ExecuteFilter; CreateFilterSettings adds one with a new buffer
// where the request has none, or one that names the input's buffer.
#define BITMORPH_KEY_OutputImage0 "OutputImage0"
#define BITMORPH_KEY_Mask "Mask"  // optional node with a Data address; unused
// The iteration count N: N < 0 erodes -N times, N > 0 dilates N times (default 0). The object
// is the clear bit (0, black in the ColorMap below) and the set bit (1) the background, so an
// erosion grows the set bits and a dilation shrinks them. A host whose object is the set bit
// (the Python package) sends -N for N dilations of its objects and N for N erosions.
#define BITMORPH_KEY_FilteringIterationsLimit "FilteringIterationsLimit"
#define BITMORPH_KEY_Alternating "Alternating"  // non-zero: alternate the two (default 0)
// The structuring element, each key optional; without any the element is the 3 x 3 square, as
// it always was, and answers hold none of them. One iteration is one pass of the element, with
// its origin at the centre cell (column width / 2, row height / 2). An erosion of the (black)
// objects makes a pixel black where every set cell over it is black, a dilation takes the
// element turned half round; cells outside the image take no part (README.md, "Conventions").
// ElementWidth and ElementHeight: a brick of that many cells, 1 .. 32767 each (a horizontal
// line is H = 1, a vertical one W = 1); one given alone makes the other 3.
#define BITMORPH_KEY_ElementWidth "ElementWidth"
#define BITMORPH_KEY_ElementHeight "ElementHeight"
// ElementFootprint: any mask, as text: its rows top to bottom separated by '/', each row its
// cells left to right as '0' (clear) or '1' (set), every row as long, nothing else (no blanks).
// 1 .. 255 cells a side, at least one set; an ElementWidth or ElementHeight given with it must
// be its own size. "010/111/010" is the 3 x 3 cross (four neighbours).
#define BITMORPH_KEY_ElementFootprint "ElementFootprint"
// Addresses of the host's counters and cancel flag: aligned int32_t, each optional.
#define BITMORPH_KEY_Processing_Size "Processing_Size"    // set to width x height
#define BITMORPH_KEY_Processing_Ptr "Processing_Ptr"      // pixels done in the current pass
#define BITMORPH_KEY_nCore_KillSignal "nCore!KillSignal"  // non-zero stops the run; reset to 0
#define BITMORPH_KEY_nCore_Enabled "nCore!Enabled"        // 1: threaded passes, 0: not (default)
// Passes done (see README.md, "Host contract"): 0 when the run starts, then the passes that
// Processing_Ptr has shown complete, each new count stored before Processing_Ptr restarts at
// 0; so the pass under way is this + 1, also where several passes are computed in one sweep.
// When ExecuteFilter returns true: the passes the result holds, i.e. all those asked for, or at
// an early stop the pass at which the run saw the image stop changing (which may be below a
// count shown during the run); after a cancel, the passes done when the run stopped. 0 for an
// iteration count of 0; at most 2^31 - 1. Optional: never written through when absent or 0,
// and written only by calls that write Processing_Ptr.
#define BITMORPH_KEY_Processing_Passes "Processing_Passes"
// A partitioning mode (default 2). Read, but the module's own runs always partition in mode 2.
#define BITMORPH_KEY_nCore_ExecutionSize "nCore!ExecutionSize"

// Keys of GetSupportedFormats' answer: the two counts, then InputImage0 and OutputImage0 pins
// that describe the format (sizes 0, Data 0).
#define BITMORPH_KEY_InputImageCount "InputImageCount"
#define BITMORPH_KEY_OutputImageCount "OutputImageCount"

// Keys of a pin. Every one from Width to Data must be present for the module to read the pin.
#define BITMORPH_KEY_PinName "PinName"            // text; the module writes it, never reads it
#define BITMORPH_KEY_Width "Width"                // pixels per row
#define BITMORPH_KEY_Height "Height"              // rows
#define BITMORPH_KEY_Stride "Stride"              // bytes from one row to the next
#define BITMORPH_KEY_Packed "Packed"              // 1: eight pixels a byte
#define BITMORPH_KEY_Interleaved "Interleaved"    // 1
#define BITMORPH_KEY_ChannelCount "ChannelCount"  // 1
#define BITMORPH_KEY_PixelSize "PixelSize"        // bits per pixel: 1
#define BITMORPH_KEY_Data "Data"                  // address of the first byte
#define BITMORPH_KEY_ChannelsBitAllocation "ChannelsBitAllocation"  // node of the two below
#define BITMORPH_KEY_Channel0 "Channel0"                            // bits of channel 0: 1
// In an answer's output pin: base64 of two 4-byte entries (red, green, blue, 0), the colours
// of pixel values 0 and 1.
#define BITMORPH_KEY_ColorMap "ColorMap"

// The PinName values of the module's pins.
#define BITMORPH_PIN_NAME_INPUT "Input"
#define BITMORPH_PIN_NAME_OUTPUT "Output"

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // BITMORPH_MODULE_H
