/*
 * Parses strict decimal text and reads or writes a range of positions along axis 2 of an array.
 */
#include "model-runtime/internal/cache_util.h"

#include <charconv>

#include "tensor/ops.h"

namespace brevon::runtime::internal {

std::optional<int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // One sign is already gone, so a second one, as in "--5", is rejected here as a non-digit.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign attached so that the most negative value fits.
    std::string signedText = negative ? "-" + std::string(text) : std::string(text);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Digits alone do not guarantee a fit: 9223372036854775808 is out of range, but with a minus
    // sign it is accepted.
    if (ec != std::errc() || end != signedText.data() + signedText.size()) {
        return std::nullopt;
    }
    return value;
}

tensor::Array sliceSequence(const tensor::Array& a, int64_t start, int64_t stop) {
    // The bounds cover every axis in full except axis 2, so the array needs at least three axes.
    tensor::Shape lo(a.ndim(), 0);
    tensor::Shape hi = a.shape();
    lo[2] = static_cast<int32_t>(start);
    hi[2] = static_cast<int32_t>(stop);
    return tensor::slice(a, lo, hi);
}

tensor::Array writeSequence(tensor::Array a, const tensor::Array& update, int64_t start) {
    tensor::Shape lo(a.ndim(), 0);
    tensor::Shape hi = a.shape();
    lo[2] = static_cast<int32_t>(start);
    // The update's own length sets the end: three positions written at 4 fill [4, 7).
    hi[2] = static_cast<int32_t>(start + update.shape(2));
    return tensor::sliceUpdate(std::move(a), update, lo, hi);
}

}  // namespace brevon::runtime::internal
