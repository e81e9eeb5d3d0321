#pragma once

// Builds the served model from a composition request: bundle manifest check, model and tokenizer loading
// through staging directories, adapter, soft prompt and steering installed into the model, system prompt
// and prebuilt prompt-cache paths resolved.

#include <functional>

#include "BrevonComposition/composition.h"
#include "support/async/task.h"

namespace brevon::composition {

// Every step is fatal: a failure ends the call and no composition exists. Throws BundleManifestError,
// CompositionError, and the failures of the loaders it calls (model, tokenizer, adapter, safetensors,
// decryption, steering, file reading) unchanged. Decrypted bundle material never outlives the call on disk.
//
// `checkpoint`, when set, is called between the phases of the load (before the weights, the tokenizer, the
// adapter, the soft prompt, the steering vector and the prompt caches), so that a caller can end a long load
// by throwing from it; what the call had loaded is released and the throw reaches the caller.
using CompositionCheckpoint = std::function<void()>;
async::Task<Composition> compose(CompositionRequest request, CompositionCheckpoint checkpoint = {});

}  // namespace brevon::composition
