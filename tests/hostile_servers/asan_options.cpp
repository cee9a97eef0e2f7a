// Tests in this binary bound the peak resident size. AddressSanitizer's quarantine keeps up to
// 256 MB of freed memory resident by default, which the figure would then follow instead of what
// the code holds at once.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=8";
}
#endif
