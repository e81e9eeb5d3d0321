#pragma once

// Owning handles for C library objects: a unique_ptr whose deleter calls the library's free function.
// Add an alias beside the others when a new handle type comes along.

#include <openssl/evp.h>

#include <memory>

namespace brevon {

template <auto Free>
struct CDeleter {
    template <class T>
    void operator()(T* handle) const noexcept {
        if (handle != nullptr) Free(handle);
    }
};

// CHandle<sqlite3, sqlite3_close_v2> and the like.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, CDeleter<Free>>;

using EvpMdCtxPtr = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpPkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpCipherCtxPtr = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

}  // namespace brevon
