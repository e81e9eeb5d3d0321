/*
 * Builds configurations from a repository or a folder and keeps the process-wide table that maps a
 * name to one of them. The static methods fetch one shared state object and hold its lock while
 * they touch the table. Registration, lookup and listing first pass through the one-time step that
 * adds the built-ins, whereas whole-table reads and replacements skip it. Results leave as copies,
 * so callers hold nothing that a later change to the table could invalidate.
 */
#include "embedders/embedding_configuration.h"

#include <mutex>
#include <utility>

namespace brevon::embedders {

EmbeddingModelConfiguration::EmbeddingModelConfiguration(std::string repository, std::string revision,
                                                         std::optional<loading::TokenizerSource> source)
    : id(HubId{std::move(repository), std::move(revision)}), tokenizerSource(std::move(source)) {}

EmbeddingModelConfiguration EmbeddingModelConfiguration::directory(std::filesystem::path folder,
                                                                   std::optional<loading::TokenizerSource> source) {
    // Wrapping the folder in an Identifier selects the private constructor, which stores the
    // variant as given; the public one would make a HubId.
    return EmbeddingModelConfiguration(Identifier(std::move(folder)), std::move(source));
}

std::string EmbeddingModelConfiguration::name() const {
    if (const HubId* hub = hubId()) return hub->id;
    // The identifier has two alternatives, so a null hubId() means the path is there to
    // dereference.
    return loading::directoryDisplayName(*directoryPath());
}

// Each accessor holds its configuration in a function-local static, built on the first call, so
// the returned reference stays valid and its address can be taken during registration.
#define BREVON_BUILTIN(member, repository)                                          \
    const EmbeddingModelConfiguration& EmbeddingModelConfiguration::member() {      \
        static const EmbeddingModelConfiguration configuration(repository, "main"); \
        return configuration;                                                       \
    }

BREVON_BUILTIN(bge_micro, "TaylorAI/bge-micro-v2")
BREVON_BUILTIN(gte_tiny, "TaylorAI/gte-tiny")
BREVON_BUILTIN(minilm_l6, "sentence-transformers/all-MiniLM-L6-v2")
BREVON_BUILTIN(snowflake_xs, "Snowflake/snowflake-arctic-embed-xs")
BREVON_BUILTIN(minilm_l12, "sentence-transformers/all-MiniLM-L12-v2")
BREVON_BUILTIN(bge_small, "BAAI/bge-small-en-v1.5")
BREVON_BUILTIN(multilingual_e5_small, "tarnwick/multilingual-e5-small")
BREVON_BUILTIN(bge_base, "BAAI/bge-base-en-v1.5")
BREVON_BUILTIN(nomic_text_v1, "nomic-ai/nomic-embed-text-v1")
BREVON_BUILTIN(nomic_text_v1_5, "nomic-ai/nomic-embed-text-v1.5")
BREVON_BUILTIN(bge_large, "BAAI/bge-large-en-v1.5")
BREVON_BUILTIN(snowflake_lg, "Snowflake/snowflake-arctic-embed-l")
BREVON_BUILTIN(bge_m3, "BAAI/bge-m3")
BREVON_BUILTIN(mixedbread_large, "mixedbread-ai/mxbai-embed-large-v1")
BREVON_BUILTIN(qwen3_embedding, "mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ")

#undef BREVON_BUILTIN

namespace {

struct KnownConfigurations {
    // Guards both the table and the flag. It is not recursive, so the helpers below rely on their
    // caller's lock and must not take it again.
    std::mutex lock;
    EmbeddingModelConfiguration::Registry table;
    bool registered = false;
};

KnownConfigurations& known() {
    static KnownConfigurations state;
    return state;
}

// The key omits the revision, so one repository at "main" and at "v2" shares a single entry and
// the later store replaces the earlier.
void store(EmbeddingModelConfiguration::Registry& table, const EmbeddingModelConfiguration& configuration) {
    table.insert_or_assign(configuration.name(), configuration);
}

// Adds the built-ins the first time; the caller holds the lock.
void registerBuiltinsOnce(KnownConfigurations& state) {
    if (state.registered) return;
    state.registered = true;
    using C = EmbeddingModelConfiguration;
    for (const C* c :
         {&C::bge_micro(), &C::gte_tiny(), &C::minilm_l6(), &C::snowflake_xs(), &C::minilm_l12(), &C::bge_small(),
          &C::multilingual_e5_small(), &C::bge_base(), &C::nomic_text_v1(), &C::nomic_text_v1_5(), &C::bge_large(),
          &C::snowflake_lg(), &C::bge_m3(), &C::mixedbread_large(), &C::qwen3_embedding()}) {
        store(state.table, *c);
    }
}

}  // namespace

EmbeddingModelConfiguration::Registry EmbeddingModelConfiguration::registry() {
    auto& state = known();
    std::lock_guard guard(state.lock);
    // The copy is made before the guard releases the lock.
    return state.table;
}

void EmbeddingModelConfiguration::setRegistry(Registry registry) {
    auto& state = known();
    std::lock_guard guard(state.lock);
    // The registered flag stays as it is: after a replacement made before first use, the next
    // lookup still adds the built-ins over entries of the same name, while a later replacement
    // does not bring them back.
    state.table = std::move(registry);
}

void EmbeddingModelConfiguration::registerConfigurations(
    const std::vector<EmbeddingModelConfiguration>& configurations) {
    auto& state = known();
    std::lock_guard guard(state.lock);
    // Built-ins go in first so that a caller's configuration of the same name overrides them.
    registerBuiltinsOnce(state);
    for (const auto& c : configurations) store(state.table, c);
}

EmbeddingModelConfiguration EmbeddingModelConfiguration::configuration(const std::string& id) {
    auto& state = known();
    std::lock_guard guard(state.lock);
    registerBuiltinsOnce(state);
    auto it = state.table.find(id);
    if (it != state.table.end()) return it->second;
    // An unknown "org/model" becomes that repository at "main". A folder is found here only if it
    // was registered, under its display name.
    return EmbeddingModelConfiguration(id, "main");
}

std::vector<EmbeddingModelConfiguration> EmbeddingModelConfiguration::models() {
    auto& state = known();
    std::lock_guard guard(state.lock);
    registerBuiltinsOnce(state);
    std::vector<EmbeddingModelConfiguration> out;
    out.reserve(state.table.size());
    for (const auto& [name, c] : state.table) out.push_back(c);
    return out;
}

}  // namespace brevon::embedders
