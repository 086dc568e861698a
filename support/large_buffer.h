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

}  // namespace large_buffer
