// The engine's team: the calling thread and up to members - 1 worker threads running one
// function, for the length of one call.
//
//   RunTeam   run body(context, m) on every member m that starts, return when all have ended
//
// Notes
//  1. The team is the module's own ParkedTeam (modules/core/threads/parked_team.h): threads
//     kept between calls, one run at a time uses them, a run that finds them busy or comes
//     after unload has begun starts threads of its own; joined at unload or exit, none in a
//     fork child, every signal blocked.
//  2. Its threads have a 1 MiB stack: a sweep's member needs little, and the C library keeps
//     few freed stacks of the default 8 MiB for the threads of a busy team's calls.
//  3. A thread that the platform cannot start is simply missing: bodies must not count on any
//     member other than 0 running. RunTeam never throws.
#pragma once

#include <cstdint>

namespace FilterSpace {

// Runs body(context, m) on members 0 .. members - 1 as far as their threads start; member 0 runs
// on the calling thread. Returns the number of members that ran (at least 1) once all have
// returned. body must not throw.
int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context);

}  // namespace FilterSpace
