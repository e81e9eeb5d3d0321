// safetensors: the header, the tensor table and the data of weights, adapters and soft prompts.

#include "fuzz/fuzz_support.h"
#include "tensor/eval.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = brevon::fuzz::writeScratchFile("input.safetensors", brevon::fuzz::asText(data, size));
    try {
        auto loaded = tensor::io::loadSafetensors(path.string());
        // Touch every element: the table must never point outside the file.
        for (auto& [name, array] : loaded.arrays) {
            if (array.size() > 0) (void)tensor::sum(array.astype(tensor::float32)).item<float>();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
