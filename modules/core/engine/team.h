// A team: the calling thread and up to members - 1 worker threads running one function, for the
// length of one call.
//
//   RunTeam            run body(context, m) on every member m that starts, return when all
//                      have ended
//   UsableProcessors   the logical processors this process may run on
//
// Notes
//  1. Member 0 is the calling thread. The others come from a set of parked worker threads that
//     the module keeps between calls: starting a thread costs tens of microseconds on a virtual
//     machine (and stalls every core the process runs on while its stack is mapped), far more
//     than a threaded run of a medium image takes. Parked workers sleep on a futex; a run wakes
//     them with one system call, and they look for the next run for a moment before they sleep
//     again, so that a host calling the module in a loop finds them awake.
//  2. One run at a time uses the parked workers. A run that finds them busy (another host
//     thread's run), or a run after the module has begun to unload, starts threads of its own
//     for the call, in a tree (member m starts 2m + 1 and 2m + 2) and joins them before it
//     returns.
//  3. Parked workers are joined when the module is unloaded or the process exits; a child made
//     by fork() starts with none. Workers block every signal, so the host's signal handlers run
//     on the host's own threads.
//  4. A thread that the platform cannot start is simply missing: bodies must not count on any
//     member other than 0 running. RunTeam never throws.
#pragma once

#include <cstdint>

namespace FilterSpace {

// Runs body(context, m) on members 0 .. members - 1 as far as their threads start; member 0 runs
// on the calling thread. Returns the number of members that ran (at least 1) once all have
// returned. body must not throw.
int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context);

// The processors of this process's affinity mask where the platform tells it (so that a run
// under `taskset -c 0,1` plans for two), otherwise the machine's logical processors; at least 1.
int32_t UsableProcessors();

}  // namespace FilterSpace
