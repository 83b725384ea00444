// RunTeam (team.h).
#include "modules/core/engine/team.h"

#include "modules/core/threads/parked_team.h"

namespace FilterSpace {
namespace {

// Constant initialisation makes the team ready before any dynamic initialiser in the module runs,
// so a call from one already finds it constructed.
constinit ParkedTeam engine_team(TeamOptions{.stack_bytes = kSmallStack});

}  // namespace

int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context) {
  return engine_team.Run(members, body, context);
}

int32_t AvailableMembers(int32_t members) {
  return engine_team.Available(members);
}

}  // namespace FilterSpace
