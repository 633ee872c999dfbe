// Large buffers written whole right after they are made: their first touch split among threads.
// Shared by the case runner (the input and output bytes), the launch layer (host staging buffers)
// and the file writer (large pieces copied into a mapping of a new file); it rides in the logging
// object library, which every subsystem links.
#ifndef QEL_SRC_FRESH_PAGES_H_
#define QEL_SRC_FRESH_PAGES_H_

#include <cstddef>
#include <functional>

namespace qel_profiling {

// At or above this many bytes the helpers below use more than the calling thread.
constexpr size_t PARALLEL_TOUCH_BYTES = size_t{16} << 20;

// Faults in the whole pages inside [p, p + bytes) for writing, on up to 8 threads, before a copy or
// fill that writes all of them: on a virtual machine a fresh page costs most at its first touch, and
// the faults of different threads run at once. What the pages hold is not changed; nothing is done
// below PARALLEL_TOUCH_BYTES or where the kernel has no MADV_POPULATE_WRITE (the writes then fault
// the pages in as usual). Advice only: it never fails.
void PrefaultForWrite(void* p, size_t bytes);

// memcpy of `bytes` on up to 8 threads, the calling one included, from PARALLEL_TOUCH_BYTES up;
// what no new thread could be started for is copied by the calling thread.
void ParallelCopy(void* to, const void* from, size_t bytes);

// Runs work(at, count) over the parts of [0, bytes) on up to 8 threads, the calling one included,
// from PARALLEL_TOUCH_BYTES up (below it: one part, on the calling thread); true when every part
// returned true. What no new thread could be started for runs on the calling thread.
bool InParts(size_t bytes, const std::function<bool(size_t at, size_t count)>& work);

// Reads [offset, offset + bytes) of the regular file `fd` into `to` with pread, on up to 8 threads
// from PARALLEL_TOUCH_BYTES up, so that the pages of a fresh buffer are faulted in by several
// threads at once. False when the file holds fewer bytes or a read fails; `to` may then hold any
// part of the bytes. The file position is not used.
bool ParallelRead(int fd, void* to, size_t bytes, long long offset);

}  // namespace qel_profiling

#endif  // QEL_SRC_FRESH_PAGES_H_
