/* Tells tracemalloc about memory mapped outside Python's allocators. */
#ifndef VUMO_TRACE_MAPPING_H
#define VUMO_TRACE_MAPPING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void vumo_trace_mapping(unsigned int domain, void* mapping, size_t bytes);
void vumo_untrace_mapping(unsigned int domain, void* mapping);

#ifdef __cplusplus
}
#endif

#endif
