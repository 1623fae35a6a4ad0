// FillRandom: fresh bytes from the operating system's cryptographic source
// (getrandom(2)), without a system call for most requests.
//
// Each thread keeps a small buffer that one getrandom call fills; requests
// are served from it front to back, so every byte is handed out once and
// never again, and the next call refills it when it runs out. A child made
// by fork() drops the buffer it inherited from its parent's thread, so the
// two never hand out the same bytes. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

void FillRandom(uint8_t* out, size_t n);

}  // namespace corvane
