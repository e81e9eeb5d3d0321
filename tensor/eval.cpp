/*
 * Materializes deferred arrays on the calling thread by asking for their raw data, so asyncEval
 * has finished its work when it returns.
 */
#include "tensor/eval.h"

namespace tensor {

void eval(const std::vector<Array>& arrays) {
    for (const Array& a : arrays) {
        if (a.valid() && !a.isMaterialized()) {
            (void)a.rawData();
        }
    }
}

void asyncEval(const std::vector<Array>& arrays) { eval(arrays); }

void synchronize(StreamOrDevice) {}

void eval(const Evaluatable& e) { eval(e.innerState()); }

std::recursive_mutex& evaluationLock() {
    static std::recursive_mutex m;
    return m;
}

}  // namespace tensor
