#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "support/error.h"

namespace brevon::loading {

// Loading failures of the model factory and the type registries; what() is the user-visible description.
class ModelFactoryError : public Error {
public:
    enum class Kind {
        unsupportedModelType,        // "Unsupported model type: " + type
        unsupportedProcessorType,    // "Unsupported processor type: " + type
        configurationFileError,      // "Error reading '" + file + "' for model '" + model + "': " + failure
        configurationDecodingError,  // "Failed to parse " + file + " for model '" + model + "': " + summary
        noModelFactoryAvailable,     // "No model factory available via ModelFactoryRegistry"
    };

    static ModelFactoryError unsupportedModelType(const std::string& type);
    static ModelFactoryError unsupportedProcessorType(const std::string& type);
    // `failure` is the underlying failure's description.
    static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                    const std::string& failure);
    // `summary` is decodingSummary() of the JSON decoding failure.
    static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                        const std::string& summary);
    static ModelFactoryError noModelFactoryAvailable();

    Kind kind() const { return kind_; }
    // The model or processor type, or the file name of the configuration cases.
    const std::string& subject() const { return subject_; }
    const std::string& modelName() const { return modelName_; }

private:
    ModelFactoryError(Kind kind, std::string subject, std::string modelName, const std::string& description)
        : Error(errorKindOf(kind), description),
          kind_(kind),
          subject_(std::move(subject)),
          modelName_(std::move(modelName)) {}

    static ErrorKind errorKindOf(Kind kind) {
        switch (kind) {
            case Kind::unsupportedModelType:
            case Kind::unsupportedProcessorType:
                return ErrorKind::invalidInput;
            case Kind::configurationFileError:
                return ErrorKind::io;
            case Kind::configurationDecodingError:
                return ErrorKind::corruptData;
            case Kind::noModelFactoryAvailable:
                return ErrorKind::internal;
        }
        return ErrorKind::internal;
    }

    Kind kind_;
    std::string subject_;
    std::string modelName_;
};

inline ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
    return ModelFactoryError(Kind::unsupportedModelType, type, {}, "Unsupported model type: " + type);
}
inline ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
    return ModelFactoryError(Kind::unsupportedProcessorType, type, {}, "Unsupported processor type: " + type);
}
inline ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                                   const std::string& failure) {
    return ModelFactoryError(Kind::configurationFileError, file, model,
                             "Error reading '" + file + "' for model '" + model + "': " + failure);
}
inline ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file,
                                                                       const std::string& model,
                                                                       const std::string& summary) {
    return ModelFactoryError(Kind::configurationDecodingError, file, model,
                             "Failed to parse " + file + " for model '" + model + "': " + summary);
}
inline ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
    return ModelFactoryError(Kind::noModelFactoryAvailable, {}, {},
                             "No model factory available via ModelFactoryRegistry");
}

}  // namespace brevon::loading
