// A team: the calling thread and up to members - 1 worker threads running one function, for the
// length of one call.
//
//   RunTeam            run body(context, m) on every member m that starts, return when all
//                      have ended
//   UsableProcessors   the logical processors this process may run on
//
// Notes
//  1. Member 0 is the calling thread. Member m starts members 2m + 1 and 2m + 2 before it runs
//     the body, and joins them after it, so that starting and joining n threads takes about
//     log2(n) thread starts of time instead of n.
//  2. Threads get small stacks (the bodies run flat loops), which the C library keeps in its
//     cache of freed stacks: a second run starts its threads without mapping new memory.
//  3. A thread that the platform cannot start is simply missing, with its subtree: bodies must
//     not count on any member other than 0 running. RunTeam never throws and starts nothing
//     that outlives the call.
#pragma once

#include <cstdint>

namespace FilterSpace {

// Runs body(context, m) on members 0 .. members - 1 as far as their threads start; member 0 runs
// on the calling thread. Returns the number of members that ran (at least 1). body must not
// throw.
int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context);

// The processors of this process's affinity mask where the platform tells it (so that a run
// under `taskset -c 0,1` plans for two), otherwise the machine's logical processors; at least 1.
int32_t UsableProcessors();

}  // namespace FilterSpace
