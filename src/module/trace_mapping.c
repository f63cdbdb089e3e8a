/* tracemalloc's registration, from C: some Python versions declare it without C linkage for
   C++ callers, which then link against a name that does not exist. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/trace_mapping.h"

void vumo_trace_mapping(unsigned int domain, void* mapping, size_t bytes) {
    PyTraceMalloc_Track(domain, (uintptr_t)mapping, bytes);
}

void vumo_untrace_mapping(unsigned int domain, void* mapping) {
    PyTraceMalloc_Untrack(domain, (uintptr_t)mapping);
}
