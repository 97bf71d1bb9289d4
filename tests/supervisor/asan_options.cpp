// The supervisor's tests run with ASan's check for frames used after their
// function returned: a close from another task that touches the serving
// task's stack then shows at once, instead of reading garbage.
#if defined(__SANITIZE_ADDRESS__)
#define TESSARY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARY_ASAN 1
#endif
#endif

#ifdef TESSARY_ASAN
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif
