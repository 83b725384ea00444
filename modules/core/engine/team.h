// The engine's team: the calling thread and up to members - 1 worker threads running one
// function, for the length of one call.
//
//   RunTeam   run body(context, m) on every member m that gets a thread, return when all have
//             ended
//
// Notes
//  1. The team is the module's own ParkedTeam (modules/core/threads/parked_team.h): threads
//     kept between calls and shared by the runs of host threads that call at once, each taking
//     the idle ones within the usable processors (down to the calling thread alone); a run
//     after unload has begun runs alone. Joined at unload or exit, none in a fork child, every
//     signal blocked.
//  2. Its threads have a 1 MiB stack: a sweep's member needs little, and a team of one thread
//     per core maps less.
//  3. A member whose thread cannot start, is busy, or has not come by the time the caller's own
//     body returns is simply missing: bodies must not count on any member other than 0
//     running. RunTeam never throws.
#pragma once

#include <cstdint>

namespace FilterSpace {

// Runs body(context, m) on members among 0 .. members - 1 as far as threads can be had; member 0
// runs on the calling thread. Returns the number of members that ran (at least 1) once all have
// returned. body must not throw.
int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context);

// The members a RunTeam(members, ...) from this thread would get now (at least 1), so that a run
// plans its work for them; other runs may take some first (note 3 still holds).
int32_t AvailableMembers(int32_t members);

}  // namespace FilterSpace
