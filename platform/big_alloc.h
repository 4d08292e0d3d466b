// An allocator for the large tables of an open file (FAT, directory, names). Fresh memory costs a
// page fault for every 4 KiB touched, which is most of the time taken to open a file with a big
// directory; tables of a megabyte or more ask the kernel for huge pages instead.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

void* BigAllocate(std::size_t bytes);
void BigFree(void* p, std::size_t bytes) noexcept;

template <class T>
struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <class U>
    BigAllocator(const BigAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(BigAllocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { BigFree(p, n * sizeof(T)); }
    // resize(n) leaves elements of a plain type unset (a class type still gets its member
    // initialisers): a table is read over whole, and setting it first would touch every page twice.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T>
using BigVector = std::vector<T, BigAllocator<T>>;

}  // namespace platform
