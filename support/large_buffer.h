// Buffers for texts of many megabytes.
#pragma once

#include <cstddef>
#include <string>

namespace large_buffer {

// Reserves at least `capacity` bytes in the empty `buffer` without touching them. From a
// few megabytes on, it also asks the kernel to back the buffer with transparent huge
// pages: first touching tens of megabytes in 4 KiB pages costs more than decoding or
// decrypting them, on virtual machines about ten times more. The advice is only a hint;
// its failure changes nothing.
void reserve(std::string& buffer, std::size_t capacity);

}  // namespace large_buffer
