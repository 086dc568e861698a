// Buffers for texts of many megabytes.
#pragma once

#include <cstddef>
#include <string>

namespace large_buffer {

// Reserves at least `capacity` bytes in the empty `buffer`. From a few megabytes on, it
// also asks the kernel to back the buffer with transparent huge pages and to fault them
// in at once: first touching tens of megabytes page by page in 4 KiB pages costs more
// than decoding or decrypting them, on virtual machines about ten times more. The advice
// is only a hint; its failure changes nothing.
void reserve(std::string& buffer, std::size_t capacity);

// Makes room for `extra` more bytes behind the content of `buffer`, at least doubling its
// capacity when it grows, so that appending stays linear. From a few megabytes on, the
// content moves into a new allocation that is advised for transparent huge pages before
// its first touch; the pages are not faulted in ahead, so resident memory follows the
// bytes written. Throws std::bad_alloc like std::string::reserve, `buffer` unchanged.
void grow(std::string& buffer, std::size_t extra);

}  // namespace large_buffer
