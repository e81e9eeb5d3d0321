// Tokenizer speed on the real tokenizer files: encoding 1 MB of English prose (one call, one thread),
// decoding it back, and rendering plus encoding a chat prompt.
//
//   bench_tokenizer [--benchmark_filter=...]
//
// The tokenizer folders come from BREVON_FIXTURES_DIR, else build/fixtures under the current directory
// (scripts/install-deps fetches them).

#include "support/tokenizers/tokenizer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

using brevon::tokenizers::Tokenizer;

// A variable that is set but empty counts as unset, so the fallback applies in that case too. The
// fallback is a relative path and therefore depends on the directory the program is started from.
std::filesystem::path fixtures() {
    if (const char* env = std::getenv("BREVON_FIXTURES_DIR"); env && *env) return env;
    return std::filesystem::path("build") / "fixtures";
}

// Loads a tokenizer once per name and hands out the shared copy afterwards. The benchmark library
// may call a benchmark function several times while it settles on an iteration count, and the
// static map keeps those calls from loading the files again. If loading throws, the slot stays
// null and the next call tries again.
std::shared_ptr<const Tokenizer> tokenizer(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const Tokenizer>> cache;
    auto& slot = cache[name];
    if (!slot) slot = Tokenizer::fromFolder(fixtures() / ("tokenizer-" + name));
    return slot;
}

// About 1 MB of English prose: varied paragraphs with numbers and punctuation, each copy numbered so the
// text is not one repeated block.
const std::string& prose() {
    // Built on first use and then shared, so the encode and decode benchmarks work on the same
    // bytes. Callers fetch it before their timed loop, or once timing is over.
    static const std::string text = [] {
        const char* paragraphs[] = {
            "The committee met on Tuesday to review the quarterly figures, which showed a 4.7% rise in revenue "
            "against the same period last year. Several members questioned whether the growth could be sustained "
            "once the temporary contracts ended in March.",
            "She walked along the harbour as the fishing boats came in, their decks stacked with crates of "
            "mackerel and crab. Gulls wheeled overhead, and somewhere a radio was playing an old song she half "
            "remembered from childhood.",
            "To install the package, download the archive, unpack it into a directory of your choice, and run "
            "the setup script. If you see an error about missing permissions, check that your user can write "
            "to the target directory (or ask your administrator).",
            "Historians disagree about the causes of the collapse: some point to drought and failed harvests, "
            "others to the breakdown of long-distance trade, and a few argue that the political institutions "
            "had simply grown too rigid to adapt.",
            ("\"Are you sure?\" he asked. \"Quite sure,\" she replied, folding the letter twice before slipping "
             "it into her coat. \"We leave at dawn, and we don't come back until it's finished.\""),
        };
        std::string out;
        // Paragraphs are taken in turn: i = 0 to 4 uses the five texts, i = 5 starts again at the
        // first with "(Section 5.)" behind it. The loop ends on the first copy that reaches
        // 1,048,576 bytes, so the text usually overshoots.
        for (int i = 0; out.size() < (1u << 20); ++i) {
            out += paragraphs[i % 5];
            out += " (Section " + std::to_string(i) + ".)\n\n";
        }
        // Trims the overshoot so the size is exactly 1 MiB. The text is plain ASCII, so a cut at a
        // byte position cannot split a character.
        out.resize(1u << 20);
        return out;
    }();
    return text;
}

// Shared body of the encode benchmarks. The tokenizer and the text are fetched before the loop, so
// loading files and building the prose stay out of the measured time.
void encodeProse(benchmark::State& state, const std::string& name) {
    auto t = tokenizer(name);
    const std::string& text = prose();
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto ids = t->encode(text, false);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    // Iterations times input size gives the bytes encoded in total, from which the library derives
    // bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // A plain counter is reported as it stands: the token count of one pass, not a sum over
    // iterations or a rate.
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_EncodeProse1MB_Qwen3(benchmark::State& state) { encodeProse(state, "qwen3"); }
void BM_EncodeProse1MB_Llama3(benchmark::State& state) { encodeProse(state, "llama3"); }
void BM_EncodeProse1MB_Gemma3(benchmark::State& state) { encodeProse(state, "gemma3"); }

void BM_DecodeProse1MB_Qwen3(benchmark::State& state) {
    auto t = tokenizer("qwen3");
    // Encoding happens once, outside the loop, so only decoding is timed.
    auto ids = t->encode(prose(), false);
    for (auto _ : state) {
        auto text = t->decode(ids);
        benchmark::DoNotOptimize(text.data());
    }
    // Counts the size of the original prose, not of the decoded string, so the rate uses the same
    // byte count as the encode benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prose().size()));
}

void BM_ChatPrompt_Qwen3(benchmark::State& state) {
    auto t = tokenizer("qwen3");
    // Parsed once, before timing starts. In the raw string "\n" is a JSON escape, which the parser
    // turns into a real newline.
    auto messages = nlohmann::ordered_json::parse(R"([
        {"role": "system", "content": "You are a helpful assistant for a small organisation."},
        {"role": "user", "content": "Summarise the meeting notes in three bullet points."},
        {"role": "assistant", "content": "<think>\nShort summary.\n</think>\n\n- Budget approved\n- Hiring paused\n- Next review in May"},
        {"role": "user", "content": "Now write an email to the team about it."}])");
    for (auto _ : state) {
        auto ids = t->applyChatTemplate(messages);
        benchmark::DoNotOptimize(ids.data());
    }
}

// Calls fromFolder directly, since the cache in tokenizer() would make later iterations measure a
// map lookup. The pointer goes out of scope inside the loop body, so releasing it is timed too.
void BM_LoadQwen3(benchmark::State& state) {
    for (auto _ : state) {
        auto t = Tokenizer::fromFolder(fixtures() / "tokenizer-qwen3");
        benchmark::DoNotOptimize(t.get());
    }
}

BENCHMARK(BM_EncodeProse1MB_Qwen3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProse1MB_Llama3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProse1MB_Gemma3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeProse1MB_Qwen3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatPrompt_Qwen3)->Unit(benchmark::kMicrosecond);
// Fixes the count at three loads in place of the library's automatic choice.
BENCHMARK(BM_LoadQwen3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
