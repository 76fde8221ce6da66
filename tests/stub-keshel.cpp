// A host's own Keshel of the least code: Singleton alone, no Bind.
#include "Keshel.h"

namespace Keshel {

lua_State *Singleton(lua_State *L)
{
  return L;
}

}
