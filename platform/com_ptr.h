// A small owning pointer for counted objects: it holds one reference and gives it back.
#pragma once

#include <utility>

#include "platform/unknown.h"

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes over a reference the caller already owns.
    static ComPtr Adopt(T* p) { ComPtr c; c.m_p = p; return c; }
    // Takes a reference of its own.
    static ComPtr Share(T* p) { if (p) p->AddRef(); return Adopt(p); }

    ComPtr(const ComPtr& o) : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept { std::swap(m_p, o.m_p); return *this; }
    ~ComPtr() { Reset(); }

    void Reset() { if (T* p = std::exchange(m_p, nullptr)) p->Release(); }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Releases what is held and hands out the slot for a function that returns a new reference.
    T** Put() { Reset(); return &m_p; }
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};
