/*
 * Checks the registries that map a type string to a function that builds a model or an input
 * processor. Creation looks the type up, passes the configuration text to the creator and returns
 * its result, or throws a factory error whose kind tells the two registries apart. Registration
 * and creation are both asynchronous, so the tests wait for one before starting the next.
 */
#include "model-loading/type_registries.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "model-runtime/language_model.h"

namespace brevon::loading {
namespace {

// Exists to carry a name that tells which creator built it; its prepare returns an empty token
// input.
struct NamedModel : runtime::LanguageModel {
    explicit NamedModel(std::string n) : name(std::move(n)) {}
    ::brevon::runtime::PrepareResult prepare(const ::brevon::runtime::LMInput&, const ::brevon::runtime::KVCacheList&,
                                             std::optional<int>) override {
        return ::brevon::runtime::PrepareResult::tokens({});
    }
    std::string name;
};

// The lambda copies the name, so the creator stays valid after this call. The result joins name
// and configuration text, for example "second:{}".
ModelCreator creatorNamed(std::string name) {
    return [name](const std::string& configuration) -> std::shared_ptr<runtime::LanguageModel> {
        return std::make_shared<NamedModel>(name + ":" + configuration);
    };
}

// The cast is unchecked, so a creator that returns normally here must build a NamedModel.
std::string createdName(ModelTypeRegistry& registry, const std::string& type) {
    auto model = async::syncWait(registry.createModel("{}", type));
    return static_cast<NamedModel&>(*model).name;
}

TEST(ModelTypeRegistry, CreatesByExactTypeAndReportsUnknownTypes) {
    ModelTypeRegistry empty;
    try {
        async::syncWait(empty.createModel("{}", "qwen3"));
        ADD_FAILURE();
    } catch (const ModelFactoryError& e) {
        EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedModelType);
        EXPECT_STREQ(e.what(), "Unsupported model type: qwen3");
    }

    ModelTypeRegistry registry({{"qwen3", creatorNamed("first")}});
    // Registering a type again replaces the creator given at construction.
    async::syncWait(registry.registerModelType("qwen3", creatorNamed("second")));
    EXPECT_EQ(createdName(registry, "qwen3"), "second:{}");
    // Lookup is case-sensitive.
    EXPECT_THROW(createdName(registry, "Qwen3"), ModelFactoryError);

    async::syncWait(
        registry.registerModelType("bad", [](const std::string&) -> std::shared_ptr<runtime::LanguageModel> {
            throw std::invalid_argument("creator failed");
        }));
    // A creator's own exception comes through with its type unchanged, not wrapped in a factory
    // error.
    EXPECT_THROW(createdName(registry, "bad"), std::invalid_argument);
    // Counts "qwen3" and "bad"; replacing a creator and failing a lookup add no entry.
    EXPECT_EQ(async::syncWait(registry.creators()).size(), 2u);
}

TEST(ProcessorTypeRegistry, ReportsUnknownProcessorTypes) {
    ProcessorTypeRegistry registry;
    try {
        async::syncWait(registry.createModel("{}", "vision", nullptr));
        ADD_FAILURE();
    } catch (const ModelFactoryError& e) {
        EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedProcessorType);
        EXPECT_STREQ(e.what(), "Unsupported processor type: vision");
    }
    int calls = 0;
    // The creator returns a null processor, which is passed on without an error. Capturing calls
    // by reference works because it outlives the tasks awaited here.
    async::syncWait(registry.registerProcessorType("p", [&](const std::string&, const Tokenizer&) {
        ++calls;
        return std::shared_ptr<const UserInputProcessor>();
    }));
    async::syncWait(registry.createModel("{}", "p", nullptr));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace brevon::loading
