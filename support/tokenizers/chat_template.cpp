#include "support/tokenizers/tokenizer.h"

namespace brevon::tokenizers {

void Tokenizer::setChatTemplate(std::string source) { chatTemplateSource_ = std::move(source); }

}  // namespace brevon::tokenizers
