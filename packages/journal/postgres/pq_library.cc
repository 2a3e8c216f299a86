#include "pq_library.h"

#include "quarnel/base/shared_library.h"

namespace quarnel::journal {

Result<const PqLibrary*> pqLibrary() {
  return loadFunctionTable<PqLibrary>(
      kPqLibraryName, [](const SharedLibrary& library, PqLibrary& table) -> Result<void> {
#define QUARNEL_PQ_LOAD(name) \
  if (!library.find(table.name, #name)) return fail(library.missing(#name));
        QUARNEL_PQ_FUNCTIONS(QUARNEL_PQ_LOAD)
#undef QUARNEL_PQ_LOAD
        return {};
      });
}

}  // namespace quarnel::journal
