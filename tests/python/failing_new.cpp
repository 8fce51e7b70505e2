// Replaces every form of the global operator new for tests run under LD_PRELOAD: once armed with
// n > 0, the n-th allocation through operator new fails, once, as the form fails (std::bad_alloc, or a
// null pointer from a nothrow form), and the shim disarms. It also counts the destructors of
// thread-local objects that the C++ runtime registers with the C library. Built by the tests with the
// C++ compiler.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> countdown{0};
std::atomic<long> registered_destructors{0};

// Whether this allocation is the one to fail.
bool fails_now() {
    long left = countdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 1;
    }
    return false;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (fails_now()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Arms the shim: the n-th allocation from now fails. 0 disarms it.
extern "C" __attribute__((visibility("default"))) void failing_new_arm(long n) {
    countdown.store(n, std::memory_order_relaxed);
}

// How many allocations the armed shim still lets through before the failing one (0: disarmed or spent).
extern "C" __attribute__((visibility("default"))) long failing_new_left() {
    return countdown.load(std::memory_order_relaxed);
}

// The C library's registration of a thread-local object's destructor, made on the object's first use
// in a thread; it allocates, and cannot report a failure.
extern "C" __attribute__((visibility("default"))) int __cxa_thread_atexit_impl(void (*destructor)(void*),
                                                                               void* object, void* library) {
    using Register = int (*)(void (*)(void*), void*, void*);
    static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    registered_destructors.fetch_add(1, std::memory_order_relaxed);
    return next(destructor, object, library);
}

// How many thread-local destructors have been registered so far, in every thread.
extern "C" __attribute__((visibility("default"))) long failing_new_registered_destructors() {
    return registered_destructors.load(std::memory_order_relaxed);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t size) { return allocate_or_throw(size, kPlain); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_throw(size, std::size_t(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(a));
}

// Every block above came from malloc or posix_memalign.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
