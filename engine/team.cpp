// RunTeam (team.h).
//
// Notes
//  1. The threads are POSIX threads because std::thread cannot choose a stack size; with the
//     default of 8 MiB the C library's stack cache holds only a few, and every other start maps
//     and unmaps a stack, which costs a TLB shootdown on every core the process runs on.
//  2. Sanitizer builds keep the default stack size: their instrumentation needs the room.
#include "engine/team.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <thread>

namespace FilterSpace {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackBytes = 0;
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif

struct Team {
  int32_t members;
  void (*body)(void*, int32_t);
  void* context;
  std::atomic<int32_t> ran{0};
};

struct Start {
  Team* team;
  int32_t member;
};

void RunMember(Team* team, int32_t member);

void* ThreadEntry(void* start_arg) {
  const std::unique_ptr<Start> start(static_cast<Start*>(start_arg));
  RunMember(start->team, start->member);
  return nullptr;
}

// Starts `member` on a thread of its own; false when the platform refuses.
bool StartThread(Team* team, int32_t member, pthread_t* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (kStackBytes != 0) pthread_attr_setstacksize(&attributes, kStackBytes);
  auto* start = new (std::nothrow) Start{team, member};
  bool started = false;
  if (start != nullptr) {
    started = pthread_create(thread, &attributes, ThreadEntry, start) == 0;
    if (!started) delete start;
  }
  pthread_attr_destroy(&attributes);
  return started;
}

void RunMember(Team* team, int32_t member) {
  pthread_t children[2];
  bool started[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const int64_t child = 2 * int64_t{member} + 1 + i;
    if (child < team->members) {
      started[i] = StartThread(team, static_cast<int32_t>(child), &children[i]);
    }
  }
  team->body(team->context, member);
  team->ran.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 2; ++i) {
    if (started[i]) pthread_join(children[i], nullptr);
  }
}

}  // namespace

int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context) {
  if (members <= 1) {
    body(context, 0);
    return 1;
  }
  Team team{members, body, context};
  RunMember(&team, 0);
  return team.ran.load(std::memory_order_relaxed);
}

int32_t UsableProcessors() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
#endif
  const auto machine = static_cast<int32_t>(std::thread::hardware_concurrency());
  return machine > 0 ? machine : 1;
}

}  // namespace FilterSpace
