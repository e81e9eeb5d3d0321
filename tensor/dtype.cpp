/*
 * Answers questions about element types, picks the common type of two operands, and converts
 * buffers between types. Promotion rests on the class predicates and itemSize, while conversion
 * maps the runtime tags to C++ types through dispatchDtype.
 */
#include "tensor/dtype.h"

#include <cstring>

#include "tensor/internal/convert.h"

namespace tensor {

size_t itemSize(Dtype dtype) {
    switch (dtype) {
        case Dtype::bool_:
        case Dtype::uint8:
        case Dtype::int8:
            return 1;
        case Dtype::uint16:
        case Dtype::int16:
        case Dtype::float16:
        case Dtype::bfloat16:
            return 2;
        case Dtype::uint32:
        case Dtype::int32:
        case Dtype::float32:
            return 4;
        case Dtype::uint64:
        case Dtype::int64:
        case Dtype::float64:
            return 8;
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return 0;
}

std::string_view dtypeName(Dtype dtype) {
    switch (dtype) {
        case Dtype::bool_:
            return "bool";
        case Dtype::uint8:
            return "uint8";
        case Dtype::uint16:
            return "uint16";
        case Dtype::uint32:
            return "uint32";
        case Dtype::uint64:
            return "uint64";
        case Dtype::int8:
            return "int8";
        case Dtype::int16:
            return "int16";
        case Dtype::int32:
            return "int32";
        case Dtype::int64:
            return "int64";
        case Dtype::float16:
            return "float16";
        case Dtype::bfloat16:
            return "bfloat16";
        case Dtype::float32:
            return "float32";
        case Dtype::float64:
            return "float64";
    }
    return "unknown";
}

bool isFloating(Dtype d) {
    return d == Dtype::float16 || d == Dtype::bfloat16 || d == Dtype::float32 || d == Dtype::float64;
}
bool isSignedInteger(Dtype d) {
    return d == Dtype::int8 || d == Dtype::int16 || d == Dtype::int32 || d == Dtype::int64;
}
bool isUnsignedInteger(Dtype d) {
    return d == Dtype::uint8 || d == Dtype::uint16 || d == Dtype::uint32 || d == Dtype::uint64;
}
bool isInteger(Dtype d) { return isSignedInteger(d) || isUnsignedInteger(d); }

Dtype promoteTypes(Dtype a, Dtype b) {
    if (a == b) {
        return a;
    }
    if (a == Dtype::bool_) {
        return b;
    }
    if (b == Dtype::bool_) {
        return a;
    }
    if (isFloating(a) || isFloating(b)) {
        // The float operand wins whatever the widths, so int64 with float16 gives float16.
        if (!isFloating(a)) {
            return b;
        }
        if (!isFloating(b)) {
            return a;
        }
        if (a == Dtype::float64 || b == Dtype::float64) {
            return Dtype::float64;
        }
        return Dtype::float32;  // any two different float types below float64, including float16 with bfloat16
    }
    const size_t sa = itemSize(a), sb = itemSize(b);
    // With the same signedness the wider type wins; equal widths cannot occur here because equal
    // dtypes returned at the top.
    if (isSignedInteger(a) == isSignedInteger(b)) {
        return sa >= sb ? a : b;
    }
    // One signed, one unsigned: the smallest signed type that holds both.
    const Dtype u = isUnsignedInteger(a) ? a : b;
    const Dtype s = isUnsignedInteger(a) ? b : a;
    const size_t su = itemSize(u), ss = itemSize(s);
    // A strictly wider signed type already holds the unsigned range: int32 with uint8 stays int32.
    // Otherwise the unsigned width decides, so uint16 with int8 gives int32.
    if (ss > su) {
        return s;
    }
    switch (su) {
        case 1:
            return Dtype::int16;
        case 2:
            return Dtype::int32;
        case 4:
            return Dtype::int64;
        // No signed integer type here holds all of uint64, so the result leaves the integers.
        default:
            return Dtype::float32;
    }
}

namespace detail {

void convertBuffer(const void* src, Dtype srcDtype, void* dst, Dtype dstDtype, size_t count) {
    // Equal types need only a byte copy, and memcpy requires that src and dst do not overlap.
    if (srcDtype == dstDtype) {
        std::memcpy(dst, src, count * itemSize(srcDtype));
        return;
    }
    // Both types are resolved once, outside the loop, so each element costs a conversion and no
    // switch.
    dispatchDtype(srcDtype, [&]<class From>() {
        dispatchDtype(dstDtype, [&]<class To>() {
            const From* in = static_cast<const From*>(src);
            To* out = static_cast<To*>(dst);
            for (size_t i = 0; i < count; ++i) {
                out[i] = convertValue<To>(in[i]);
            }
        });
    });
}

}  // namespace detail
}  // namespace tensor
