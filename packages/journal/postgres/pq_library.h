// The libpq functions that the PostgreSQL journal calls, reached through
// dlopen("libpq.so.5") on first use, so that a program that keeps its journal in a
// file neither loads nor links libpq. Only the header's types and declarations are
// used at build time: no symbol of libpq is linked.
#pragma once

#include <libpq-fe.h>

#include "quarnel/base/error.h"
#include "quarnel/base/shared_library.h"

namespace quarnel::journal {

// The functions, by their own names.
#define QUARNEL_PQ_FUNCTIONS(X) \
  X(PQclear)                    \
  X(PQconnectdbParams)          \
  X(PQconninfoFree)             \
  X(PQconninfoParse)            \
  X(PQerrorMessage)             \
  X(PQexec)                     \
  X(PQexecParams)               \
  X(PQfinish)                   \
  X(PQfreemem)                  \
  X(PQgetvalue)                 \
  X(PQntuples)                  \
  X(PQresultErrorMessage)       \
  X(PQresultStatus)             \
  X(PQstatus)

QUARNEL_FUNCTION_TABLE(PqLibrary, QUARNEL_PQ_FUNCTIONS);

// The soname loaded.
inline constexpr char kPqLibraryName[] = "libpq.so.5";

// The functions, loaded once per process (thread-safe) and kept loaded. Errors:
// "cannot load libpq.so.5: <loader message>" when the library or one of the functions
// is missing; the next call tries again.
[[nodiscard]] Result<const PqLibrary*> pqLibrary();

}  // namespace quarnel::journal
