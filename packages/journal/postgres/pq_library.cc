/*
 * Fills the table of libpq functions from the same list that declares it, so the two cannot drift
 * apart.
 */
#include "pq_library.h"

namespace quarnel::journal {

Result<const PqLibrary*> pqLibrary() {
  return loadFunctionTable<PqLibrary>(kPqLibraryName,
                                      QUARNEL_FUNCTION_TABLE_FILL(PqLibrary, QUARNEL_PQ_FUNCTIONS));
}

}  // namespace quarnel::journal
