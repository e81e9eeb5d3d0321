#pragma once

#include "BrevonComposition/composition.h"

namespace brevon::cli::internal {

// Runs the composition's clean-up (its temporary adapter directory) when the command leaves its scope, on
// every path after the load.
class CompositionCleanup {
public:
    explicit CompositionCleanup(const composition::Composition& composition) : composition_(composition) {}
    ~CompositionCleanup() { composition_.cleanup(); }
    CompositionCleanup(const CompositionCleanup&) = delete;
    CompositionCleanup& operator=(const CompositionCleanup&) = delete;

private:
    const composition::Composition& composition_;
};

}  // namespace brevon::cli::internal
