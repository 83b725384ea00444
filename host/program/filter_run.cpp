// filter_run: CreateFilterSettings and ExecuteFilter around one image (see filter_run.h).
#include "host/program/filter_run.h"

#include <cstring>

#include "host/image_io/host_error.h"
#include "host/module_access/host_counters.h"
#include "host/module_access/request_key.h"
#include "host/program/cancel_watchdog.h"
#include "host/program/interrupt.h"

namespace {

// How long a cancelled ExecuteFilter may take to return before the host leaves without it.
constexpr std::chrono::milliseconds kCancelGrace{500};

}  // namespace

std::optional<PreparedRun> prepare_run(const FilterModule& module, const BitImage* input,
                                       const FilterParameters& parameters, bool dialog) {
  xml_node root(nullptr, u"", u"", u"");
  const std::u16string key = request_key(BITMORPH_KEY_InputImage0);
  const std::u16string pin_name = request_key(BITMORPH_PIN_NAME_INPUT);
  if (input != nullptr) {
    add_image_pin(root, key, pin_name, input->width, input->height, input->stride,
                  input->bits.data());
  } else {
    add_image_pin(root, key, pin_name, 0, 0, 0, nullptr);
  }
  set_parameters(root, parameters);
  const std::unique_ptr<uint8_t[]> request = marshal(root);

  // The last argument asks for a silent run. An empty answer therefore means a cancelled dialog
  // when `dialog` is set, and a failure when it is not.
  ModuleBlock answer(module.api(), module.api().CreateFilterSettings(request.get(), !dialog));
  if (!answer) {
    if (dialog) return std::nullopt;
    throw HostError(module.path() + ": CreateFilterSettings refused the request");
  }
  PreparedRun prepared;
  prepared.request = answer_tree(module, answer);
  answer.reset();

  // Take ownership of the new buffer before anything else can throw.
  if (input != nullptr) {
    xml_node* pin = nullptr;
    xml_node* data = nullptr;
    void* address = nullptr;
    // The address test keeps the input's own vector out of ModuleImageBuffer, which would
    // otherwise hand memory the module never allocated back to it for release.
    if (prepared.request->XmlGetChildByName(pin, request_key(BITMORPH_KEY_OutputImage0)) &&
        pin->XmlGetChildByName(data, request_key(BITMORPH_KEY_Data)) &&
        data->XmlGetIntPtrValue(address) && address != input->bits.data()) {
      prepared.output_buffer = ModuleImageBuffer(module.api(), address);
    }
  }
  prepared.parameters = read_parameters(*prepared.request, module.path());
  if (input != nullptr) {
    OutputPin pin = read_output_pin(*prepared.request, module.path());
    // A wider output stride is accepted, a narrower one is not, because execute_run copies
    // input.stride bytes from each output row. The data pointer must be the buffer owned above, so
    // that it lives as long as `prepared`.
    if (pin.width != input->width || pin.height != input->height || pin.stride < input->stride ||
        pin.data != prepared.output_buffer.get()) {
      throw HostError(module.path() + ": output pin does not match the input image");
    }
    prepared.output = pin;
  }
  return prepared;
}

RunResult execute_run(const FilterModule& module, PreparedRun& prepared, const BitImage& input,
                      bool threads, HostCounters& counters) {
  if (!prepared.output) throw HostError(module.path() + ": no output pin to run into");
  // The hooks go into the tree before it is marshalled, or the request passed to ExecuteFilter
  // would lack them.
  set_run_hooks(*prepared.request, counters, threads);
  const std::unique_ptr<uint8_t[]> request = marshal(*prepared.request);

  bool accepted = false;
  RunResult result;
  {
    // The binding holds a pointer into `counters`, which must outlive this block. The watchdog is
    // destroyed first, then the slot is freed, both before the result is copied.
    KillFlagBinding binding(&counters.kill_signal);
    CancelWatchdog watchdog(kCancelGrace);
    accepted = module.api().ExecuteFilter(request.get());
    result.interrupted = interrupted();
  }
  if (result.interrupted) return result;
  if (!accepted && prepared.parameters.iterations != 0) {
    throw HostError(module.path() + ": ExecuteFilter failed");
  }
  const OutputPin& pin = *prepared.output;
  result.image = BitImage::make(input.width, input.height);
  // Rows are located by the pin's stride but copied by the input's: with strides 16 and 13, row 2
  // starts at byte 32 and 13 bytes are taken, leaving out the module's extra 3.
  for (int32_t y = 0; y < input.height; ++y) {
    std::memcpy(result.image.row(y), pin.data + static_cast<size_t>(y) * pin.stride,
                static_cast<size_t>(input.stride));
  }
  result.image.clear_padding();
  result.palette = pin.palette;
  return result;
}
