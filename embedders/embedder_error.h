#pragma once

#include <stdexcept>
#include <string>

namespace brevon::embedders {

// Failures of finding and configuring an embedding model; what() is the user-visible description.
class EmbedderError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedModelType,        // "Unsupported model type: " + type
        configurationFileError,      // "Error reading '" + file + "' for model '" + model + "': " + failure
        configurationDecodingError,  // "Failed to parse " + file + " for model '" + model + "': " + summary
    };

    static EmbedderError unsupportedModelType(const std::string& type) {
        return EmbedderError(Kind::unsupportedModelType, type, {}, "Unsupported model type: " + type);
    }
    // `failure` is the underlying failure's description.
    static EmbedderError configurationFileError(const std::string& file, const std::string& model,
                                                const std::string& failure) {
        return EmbedderError(Kind::configurationFileError, file, model,
                             "Error reading '" + file + "' for model '" + model + "': " + failure);
    }
    // `summary` is loading::decodingSummary() of the decoding failure.
    static EmbedderError configurationDecodingError(const std::string& file, const std::string& model,
                                                    const std::string& summary) {
        return EmbedderError(Kind::configurationDecodingError, file, model,
                             "Failed to parse " + file + " for model '" + model + "': " + summary);
    }

    Kind kind() const { return kind_; }
    // The model type, or the file name of the configuration cases.
    const std::string& subject() const { return subject_; }
    const std::string& modelName() const { return modelName_; }

private:
    EmbedderError(Kind kind, std::string subject, std::string modelName, const std::string& description)
        : std::runtime_error(description),
          kind_(kind),
          subject_(std::move(subject)),
          modelName_(std::move(modelName)) {}

    Kind kind_;
    std::string subject_;
    std::string modelName_;
};

}  // namespace brevon::embedders
