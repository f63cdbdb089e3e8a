#include "module/zeroed_array.hpp"

#include "module/trace_mapping.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define VUMO_HAVE_MMAP 1
#endif

namespace py = pybind11;

namespace vumo {
namespace {

py::array_t<double> numpy_zeros(std::int64_t length) {
    return py::module_::import("numpy")
        .attr("zeros")(length, py::dtype::of<double>())
        .cast<py::array_t<double>>();
}

#ifdef VUMO_HAVE_MMAP

// Below this size numpy.zeros is as cheap. Sizes that cannot be mapped also go there, so that
// NumPy raises its own MemoryError or ValueError for them.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

// The mapping starts with its own size, for unmapping; the data follow 64-byte aligned.
struct MappingHeader {
    std::size_t bytes;
};
constexpr std::size_t kHeaderBytes = 64;

// Lets tracemalloc count the mapping as it counts NumPy's own buffers.
constexpr unsigned int kTraceDomain = 0x766d75;

void unmap(void* mapping) noexcept {
    const std::size_t bytes = static_cast<MappingHeader*>(mapping)->bytes;
    vumo_untrace_mapping(kTraceDomain, mapping);
    munmap(mapping, bytes);
}

#endif

}  // namespace

py::array_t<double> new_zeroed_array(std::int64_t length, bool mostly_unwritten) {
#ifdef VUMO_HAVE_MMAP
    constexpr auto max_length = static_cast<std::int64_t>(
        (std::numeric_limits<std::size_t>::max() / 2 - kHeaderBytes) / sizeof(double));
    if (mostly_unwritten && length > 0 && length <= max_length) {
        const std::size_t bytes = kHeaderBytes + static_cast<std::size_t>(length) * sizeof(double);
        void* mapping = bytes >= kMappedFrom
                            ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : MAP_FAILED;
        if (mapping != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
            // Huge pages, where the system offers them, fault in the written parts in few steps.
            madvise(mapping, bytes, MADV_HUGEPAGE);
#endif
            new (mapping) MappingHeader{bytes};
            vumo_trace_mapping(kTraceDomain, mapping, bytes);
            py::capsule owner;
            try {
                owner = py::capsule(mapping, &unmap);
            } catch (...) {
                unmap(mapping);
                throw;
            }
            // From here the capsule owns the pages, also if creating the array fails.
            auto* data = reinterpret_cast<double*>(static_cast<char*>(mapping) + kHeaderBytes);
            return py::array_t<double>({static_cast<py::ssize_t>(length)}, data, owner);
        }
    }
#else
    (void)mostly_unwritten;
#endif
    return numpy_zeros(length);
}

}  // namespace vumo
