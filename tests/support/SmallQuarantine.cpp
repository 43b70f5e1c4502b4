// Linked into the test programs that measure how much memory a client takes: under
// AddressSanitizer, memory freed is held back in a quarantine of up to 256 MB, which would count as
// growth. A small one keeps the measure honest and still catches a use soon after a free.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8";
}
#endif
