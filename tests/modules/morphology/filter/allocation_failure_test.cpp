// The module under allocation failure: for every k up to a call's own count of allocations, the
// k-th allocation of the call fails (and, in the sticky form, every one from the k-th on), each
// k in a forked child. Every call must end with its failure result or with the right answer: no
// abort, no hang, nothing the call allocated still live afterwards but what it hands to the
// host (which the host's release call then frees), the input and the request untouched, and
// for ExecuteFilter the counters and the flag as the host contract says. A run whose worker
// threads cannot start must still give the right image.
//
// ExecuteFilter may keep one block, its run's workspace, in the module's pool for later calls:
// that is the one survivor allowed, and it must be freed when the module is unloaded. Each k of
// a run is tried with the pool empty (a forked child starts so) and with it filled by one run of
// the same request before the tracked one, so that the calls that allocate nothing are tried as
// well as those that allocate their workspace; a failed workspace must fail the call, writing
// nothing.
//
// Notes
//  1. This program replaces the global operator new and delete and exports them (ENABLE_EXPORTS),
//     so that the module, loaded with dlopen, allocates through them; it also interposes
//     pthread_create, which refuses while `refuse_threads` is set. Plain builds only: the
//     sanitizers bring allocators of their own.
//  2. Live allocations of the call are kept in a fixed table (no allocation of its own).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/support/plugin_host.h"

namespace {

// --- the allocator ----------------------------------------------------------------------------

std::atomic<bool> tracking{false};
std::atomic<int64_t> allocation_count{0};
int64_t fail_at = 0;  // 0: none fails
bool sticky = false;

constexpr size_t kTableSize = size_t{1} << 16;
std::atomic<void*> live_table[kTableSize];
std::atomic<int64_t> live_count{0};

size_t Slot(void* p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u >> 48;
}

void Remember(void* p) {
  for (size_t i = Slot(p);; i = (i + 1) % kTableSize) {
    void* expected = nullptr;
    if (live_table[i].compare_exchange_strong(expected, p)) break;
  }
  live_count.fetch_add(1);
}

void Forget(void* p) {
  if (live_count.load() == 0) return;
  for (size_t i = Slot(p), probes = 0; probes < kTableSize; i = (i + 1) % kTableSize, ++probes) {
    void* here = live_table[i].load();
    if (here == p) {
      // Tombstone-free removal is not needed: the table only ever shrinks to empty per call.
      live_table[i].store(reinterpret_cast<void*>(1));
      live_count.fetch_sub(1);
      return;
    }
    if (here == nullptr) return;
  }
}

void* Allocate(size_t bytes, bool throwing) {
  if (tracking.load(std::memory_order_relaxed)) {
    const int64_t k = allocation_count.fetch_add(1) + 1;
    if (fail_at != 0 && (k == fail_at || (sticky && k > fail_at))) {
      if (throwing) throw std::bad_alloc();
      return nullptr;
    }
  }
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) {
    if (throwing) throw std::bad_alloc();
    return nullptr;
  }
  if (tracking.load(std::memory_order_relaxed)) Remember(p);
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  Forget(p);
  std::free(p);
}

// --- threads that cannot start
// --------------------------------------------------------------------

std::atomic<bool> refuse_threads{false};

}  // namespace

void* operator new(size_t bytes) {
  return Allocate(bytes, true);
}
void* operator new[](size_t bytes) {
  return Allocate(bytes, true);
}
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  return Allocate(bytes, false);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
  return Allocate(bytes, false);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*entry)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load()) return EAGAIN;
  return real(thread, attributes, entry, argument);
}

namespace {

using plugin_host::HostCounters;
using plugin_host::HostImage;
using plugin_host::Module;

// One scenario: a call, run with the allocator armed, that reports in its child whether it kept
// the contract.
struct Scenario {
  std::string name;
  // Runs the call; returns an empty text when everything held, else what did not.
  std::string (*call)();
  // Fills the module's pool of run workspaces before the call, or null for a call without one.
  void (*fill_pool)() = nullptr;
};

// --- the calls --------------------------------------------------------------------------------

std::vector<uint8_t> supported_formats_reference;

std::vector<uint8_t> BlockBytes(const void* block) {
  int32_t size = 0;
  std::memcpy(&size, block, 4);
  const auto* bytes = static_cast<const uint8_t*>(block);
  return std::vector<uint8_t>(bytes, bytes + 4 + size);
}

// Runs `call` with the allocator tracking; afterwards `live` is what it left allocated.
template <typename Call>
auto Tracked(Call call, int64_t& live) {
  live_count = 0;
  for (auto& slot : live_table) slot.store(nullptr);
  allocation_count = 0;
  tracking = true;
  auto result = call();
  tracking = false;
  live = live_count.load();
  return result;
}

std::string SupportedFormats() {
  int64_t live = 0;
  void* block = Tracked([] { return Module().GetSupportedFormats(); }, live);
  if (block == nullptr) return live == 0 ? "" : "null, but left memory allocated";
  std::string problem;
  if (BlockBytes(block) != supported_formats_reference) problem = "a wrong block";
  tracking = true;  // the release must free the block, the last thing the call allocated
  Module().ReleaseBlock(block);
  tracking = false;
  if (live_count.load() != 0) problem += " memory left after ReleaseBlock";
  return problem;
}

// A request for CreateFilterSettings: an input pin, and with `with_output` an output pin and
// an element.
struct SettingsCase {
  HostImage in{301, 97, 40};
  HostImage out{301, 97, 40};
  std::unique_ptr<uint8_t[]> request;
  std::vector<uint8_t> request_bytes;
  std::vector<uint8_t> input_bytes;
  std::vector<uint8_t> reference;  // the answer without failures

  explicit SettingsCase(bool with_output) {
    std::mt19937 rng(5);
    in.Fill(rng, 0.7);
    input_bytes = in.bytes;
    xml_node root(nullptr, u"", u"", u"");
    plugin_host::AddPin(root, u"InputImage0", in.width, in.height, in.stride, in.data());
    if (with_output) {
      plugin_host::AddPin(root, u"OutputImage0", out.width, out.height, out.stride, out.data());
      root.XmlSetChildValueByName(u"ElementFootprint", u"010/111/010", false);
    }
    root.XmlSetChildValueByName(u"FilteringIterationsLimit", -2);
    request = plugin_host::Marshal(root);
    request_bytes = BlockBytes(request.get());
  }
};

SettingsCase* settings_case = nullptr;

// The answer with the address of the output buffer it names, if any.
const void* NamedOutput(const void* answer) {
  const xml_node root(answer);
  xml_node* pin = nullptr;
  intptr_t data = 0;
  if (!root.XmlGetChildByName(pin, u"OutputImage0")) return nullptr;
  if (!pin->XmlGetChildAddressByName(u"Data", data)) return nullptr;
  return reinterpret_cast<const void*>(data);
}

std::string CreateSettings(bool creates_buffer) {
  SettingsCase& c = *settings_case;
  int64_t live = 0;
  void* answer =
      Tracked([&] { return Module().CreateFilterSettings(c.request.get(), true); }, live);
  std::string problem;
  if (BlockBytes(c.request.get()) != c.request_bytes) problem += " the request was written";
  if (c.in.bytes != c.input_bytes) problem += " the input was written";
  if (answer == nullptr) {
    if (live != 0) problem += " null, but left memory allocated";
    return problem;
  }
  const void* buffer = creates_buffer ? NamedOutput(answer) : nullptr;
  if (creates_buffer == (buffer == nullptr)) problem += " an answer without the right pin";
  if (!creates_buffer && BlockBytes(answer) != c.reference) problem += " a wrong answer";
  tracking = true;
  Module().ReleaseBlock(answer);
  if (buffer != nullptr) Module().ReleaseImageBuffer(const_cast<void*>(buffer));
  tracking = false;
  if (live_count.load() != 0) problem += " memory left after the release calls";
  return problem;
}

std::string CreateSettingsWithOutput() {
  return CreateSettings(false);
}
std::string CreateSettingsMakingTheOutput() {
  return CreateSettings(true);
}

// A run request of its own per scenario.
struct RunCase {
  HostImage in;
  HostImage out;
  HostCounters host;
  std::unique_ptr<uint8_t[]> request;
  std::vector<uint8_t> request_bytes, input_bytes, output_before, expected;

  // `element`: an element key and its value added to the request, or none.
  RunCase(int32_t width, int32_t height, int32_t limit, int32_t alternating, int32_t threads,
          std::pair<const char16_t*, const char16_t*> element = {})
      : in(width, height, (width + 7) / 8 + 3), out(width, height, (width + 7) / 8 + 3) {
    std::mt19937 rng(static_cast<uint32_t>(width + limit));
    in.Fill(rng, 0.8);
    std::fill(out.bytes.begin(), out.bytes.end(), 0x3C);
    input_bytes = in.bytes;
    output_before = out.bytes;
    request = plugin_host::RunRequest(in, out, host, limit, alternating, threads);
    if (element.first != nullptr) {
      xml_node root(request.get());
      root.XmlSetChildValueByName(element.first, element.second, false);
      request = plugin_host::Marshal(root);
    }
    request_bytes = BlockBytes(request.get());
  }
};

RunCase* run_case = nullptr;

// Unloads the module, every reference to it, with the allocator forgetting what is freed but
// tracking nothing new (the toolkit libraries may allocate as they unload). False when it stays.
bool UnloadModule() {
  void* handle = dlopen(BITMORPH_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // ours
  dlclose(handle);  // Module()'s
  return dlopen(BITMORPH_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr;
}

void RunUntracked() {
  RunCase& c = *run_case;
  c.out.bytes = c.output_before;
  c.host = HostCounters{};
  Module().ExecuteFilter(c.request.get());
}

// In a child only: a survivor of the call must be the module's cached workspace, which unloading
// the module frees.
std::string Execute() {
  RunCase& c = *run_case;
  c.out.bytes = c.output_before;
  c.host = HostCounters{};
  int64_t live = 0;
  const bool done = Tracked([&] { return Module().ExecuteFilter(c.request.get()); }, live);
  std::string problem;
  if (live > 1) problem += " memory left allocated besides a cached workspace";
  if (BlockBytes(c.request.get()) != c.request_bytes) problem += " the request was written";
  if (c.in.bytes != c.input_bytes) problem += " the input was written";
  const int32_t pixels = c.in.width * c.in.height;
  if (done) {
    if (c.out.bytes != c.expected) problem += " a wrong image";
    if (c.host.processing_size != pixels || c.host.processing_ptr != pixels) {
      problem += " counters not at width x height";
    }
    if (c.host.kill_signal != 0) problem += " the flag not cleared";
  } else {
    const HostCounters untouched;
    if (c.out.bytes != c.output_before) problem += " false, but the output was written";
    if (c.host.processing_size != untouched.processing_size ||
        c.host.processing_ptr != untouched.processing_ptr || c.host.kill_signal != 0) {
      problem += " false, but the counters or the flag were written";
    }
  }
  if (live == 1) {
    if (!UnloadModule()) {
      problem += " the module does not unload";
    } else if (live_count.load() != 0) {
      problem += " a block left allocated that the module does not free when it unloads";
    }
  }
  return problem;
}

// --- the driver
// -----------------------------------------------------------------------------------

// What a call in a child came to: empty when it kept the contract, and its allocations.
struct ChildReport {
  std::string problem;
  int64_t allocations = 0;
};

// Runs `call` in a forked child with allocation k failing (0: none), after `before` where given.
ChildReport InChildCounting(std::string (*call)(), int64_t k, bool sticky_from_k,
                            void (*before)() = nullptr) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {"no pipe"};
  const pid_t child = fork();
  if (child < 0) return {"no fork"};
  if (child == 0) {
    close(pipe_ends[0]);
    alarm(20);  // a hang ends in SIGALRM
    if (before != nullptr) before();
    fail_at = k;
    sticky = sticky_from_k;
    const std::string problem = call();
    const int64_t allocations = allocation_count.load();
    [[maybe_unused]] ssize_t w = write(pipe_ends[1], &allocations, sizeof allocations);
    if (!problem.empty()) w = write(pipe_ends[1], problem.data(), problem.size());
    _exit(problem.empty() ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::string told;
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    told.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ChildReport report;
  if (told.size() >= sizeof report.allocations) {
    std::memcpy(&report.allocations, told.data(), sizeof report.allocations);
    told.erase(0, sizeof report.allocations);
  }
  if (WIFSIGNALED(status)) {
    report.problem = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report.problem = told.empty() ? "failed" : told;
  }
  return report;
}

// Runs `call` in a forked child with allocation k failing; empty text when it kept the contract.
std::string InChild(std::string (*call)(), int64_t k, bool sticky_from_k) {
  return InChildCounting(call, k, sticky_from_k).problem;
}

// Every k from 1 to the call's own count (plus a few), single and sticky.
void EveryAllocation(const Scenario& s) {
  const std::string clean = s.call();
  ASSERT_EQ(clean, "") << s.name << " without failures";
  const int64_t count = allocation_count.load();
  ASSERT_GT(count, 0) << s.name << " allocates nothing";
  for (const bool from_k : {false, true}) {
    for (int64_t k = 1; k <= count + 2; ++k) {
      const std::string problem = InChild(s.call, k, from_k);
      EXPECT_EQ(problem, "") << s.name << ": allocation " << k << " of " << count
                             << (from_k ? " and all after it" : "") << " failed";
    }
  }
}

// The same for a run: its count and every k in a child, with the module's pool of workspaces
// empty and filled. A run may allocate nothing (its workspace on the stack, or in the filled
// pool): then the clean call alone is tried.
void EveryRunAllocation(const Scenario& s) {
  for (void (*before)() : {static_cast<void (*)()>(nullptr), s.fill_pool}) {
    const char* pool = before == nullptr ? " (pool empty)" : " (pool filled)";
    const ChildReport clean = InChildCounting(s.call, 0, false, before);
    ASSERT_EQ(clean.problem, "") << s.name << pool << " without failures";
    for (const bool from_k : {false, true}) {
      for (int64_t k = 1; k <= clean.allocations + 2; ++k) {
        const ChildReport failed = InChildCounting(s.call, k, from_k, before);
        EXPECT_EQ(failed.problem, "")
            << s.name << pool << ": allocation " << k << " of " << clean.allocations
            << (from_k ? " and all after it" : "") << " failed";
      }
    }
  }
}

TEST(AllocationFailure, GetSupportedFormats) {
  void* block = Module().GetSupportedFormats();
  ASSERT_NE(block, nullptr);
  supported_formats_reference = BlockBytes(block);
  Module().ReleaseBlock(block);
  EveryAllocation({"GetSupportedFormats", SupportedFormats});
}

TEST(AllocationFailure, CreateFilterSettings) {
  for (const bool with_output : {true, false}) {
    SettingsCase c(with_output);
    void* answer = Module().CreateFilterSettings(c.request.get(), true);
    ASSERT_NE(answer, nullptr);
    c.reference = BlockBytes(answer);
    if (!with_output) Module().ReleaseImageBuffer(const_cast<void*>(NamedOutput(answer)));
    Module().ReleaseBlock(answer);
    settings_case = &c;
    EveryAllocation(with_output ? Scenario{"CreateFilterSettings", CreateSettingsWithOutput}
                                : Scenario{"CreateFilterSettings making the output",
                                           CreateSettingsMakingTheOutput});
    settings_case = nullptr;
  }
}

struct RunShape {
  const char* name;
  int32_t width, height, limit, alternating, threads;
  std::pair<const char16_t*, const char16_t*> element = {};
};

TEST(AllocationFailure, ExecuteFilter) {
  const RunShape shapes[] = {
      {"one thread", 301, 97, -3, 0, 0},
      {"threads, alternating", 2048, 512, -3, 1, 1},
      {"threads, a working copy (alternating 2)", 2048, 512, -2, 2, 1},
      {"a text line, threads on", 768, 64, -10, 0, 1},
      {"a glyph box (workspace on the stack)", 8, 8, -1, 0, 1},
      {"a wide line alternating 2 (a working copy in the workspace)", 4000, 6, 3, 2, 0},
      {"a brick, threads, alternating", 2048, 512, -2, 1, 1, {u"ElementWidth", u"21"}},
      {"a footprint, one thread", 301, 97, 2, 0, 0, {u"ElementFootprint", u"0110/1111/0110"}},
      {"the cross, threads on", 2048, 512, -2, 0, 1, {u"ElementFootprint", u"010/111/010"}},
  };
  for (const RunShape& shape : shapes) {
    RunCase c(shape.width, shape.height, shape.limit, shape.alternating, shape.threads,
              shape.element);
    ASSERT_TRUE(Module().ExecuteFilter(c.request.get()));
    c.expected = c.out.bytes;
    run_case = &c;
    EveryRunAllocation({std::string("ExecuteFilter, ") + shape.name, Execute, RunUntracked});
    run_case = nullptr;
  }
}

// Worker threads that cannot start leave the run to the calling thread: the image is the same.
TEST(AllocationFailure, ThreadsThatCannotStart) {
  RunCase c(2048, 512, -4, 1, 1);
  ASSERT_TRUE(Module().ExecuteFilter(c.request.get()));
  c.expected = c.out.bytes;
  run_case = &c;
  const std::string problem = InChild(
      [] {
        refuse_threads = true;
        return Execute();
      },
      0, false);
  EXPECT_EQ(problem, "");
  run_case = nullptr;
}

}  // namespace
