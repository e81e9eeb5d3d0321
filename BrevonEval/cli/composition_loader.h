#pragma once

#include <functional>

#include "BrevonComposition/composition.h"

namespace brevon::cli {

struct CompositionOptions;

// Builds the composition a command works on; called once, after the command's own input checks. Commands take
// it rather than the option group so that their logic runs on any composition.
using CompositionLoader = std::function<composition::Composition()>;

// The option group's load, waited for. `options` must outlive the loader.
CompositionLoader loaderOf(const CompositionOptions& options);

}  // namespace brevon::cli
