// Owner of one COM interface pointer (released when it goes).
#pragma once
#include <windows.h>

template <class T>
struct com_ptr {
    T* p = nullptr;
    com_ptr() = default;
    com_ptr(const com_ptr&) = delete;
    com_ptr& operator=(const com_ptr&) = delete;
    ~com_ptr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // For calls that return the interface typed.
    T** put() { return &p; }
    // For CoCreateInstance and QueryInterface.
    void** out() { return reinterpret_cast<void**>(&p); }
};
