// Calls that return a status code never let an exception out: their callers include event loops
// with no handler, where an escaped exception ends the process. A failed allocation (a container
// growing, a new object, a text) becomes E_OUTOFMEMORY instead.
#pragma once

#include <new>
#include <stdexcept>

#include "platform/types.h"

namespace cfb {

template <class Body>
HRESULT NoThrow(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;  // a size past what a container can hold: no memory would do either
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace cfb
