#pragma once

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "support/error.h"
#include "tensor/array.h"

namespace tensor::io {

using ArrayMap = std::unordered_map<std::string, Array>;
using Metadata = std::unordered_map<std::string, std::string>;

// A file that is missing, unreadable, not a safetensors file or inconsistent. The message names the file
// and, where one is at fault, the tensor.
class SafetensorsError : public brevon::Error {
public:
    explicit SafetensorsError(const std::string& message) : Error(brevon::ErrorKind::corruptData, message) {}
};

struct Safetensors {
    ArrayMap arrays;
    Metadata metadata;  // the "__metadata__" map, empty when absent
};

// Loads every tensor in its stored dtype; arrays point into a read-only memory mapping of the file (kept
// alive by them) unless their data is misaligned. F8_E4M3 and F8_E5M2 tensors are decoded to bfloat16.
// The path's extension must be exactly "safetensors".
Safetensors loadSafetensors(const std::string& path, StreamOrDevice s = {});

// Writes the arrays (row-major, names sorted) and the metadata through a temporary file renamed into
// place. Refuses zero-element arrays and paths whose extension is not exactly "safetensors".
void saveSafetensors(const std::string& path, const ArrayMap& arrays, const Metadata& metadata = {});

}  // namespace tensor::io
