// Cost of the serving path: a real `brevon-server serve` daemon on 127.0.0.1 with a Qwen3-0.6B-shaped
// random-weight bundle at 4 bits (written by the demo bundle writer, with a bundled system prompt of about
// 1,000 tokens and its prebuilt caches), driven by a plain HTTP client, against the same composition loaded
// in this process and run directly, all in one run. Reported as ratios:
//   time to first token with the bundled prompt from its cache ÷ with no system prompt at all (limit 1.10),
//     and the system prompt sent as text ÷ from the cache; beside it, what restoring the cache costs in
//     this process (a restore and the first update of every layer), from the composition's held snapshot
//     and reading the file anew;
//   total decode throughput of 2 and 4 concurrent requests ÷ one, through the daemon ÷ the same ratio of the
//     generation loop called directly (limit: at least 0.95). Each round measures 1, 2 and 4 at once on
//     both paths back to back after a warm-up of each; the figures are medians of the rounds' ratios, so
//     a machine whose load drifts between rounds moves them little;
//   per-token time of a stream through HTTP, guards, queue and SSE ÷ of the generation loop (limit 1.05).
//
//   bench_serve [--smoke] [--tokens=32] [--repeats=5] [--rounds=5] [--models=DIR]
//
// The bundle is written once into --models (default build/bench-models) and reused. --smoke runs the tiny
// served shape with a few tokens (for CI: it checks that it runs).

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/cli/composition_options.h"
#include "BrevonEval/gateway/composition_engine.h"
#include "bench/machine_limits.h"
#include "demo/bundle_writer.h"
#include "model-runtime/cache/prompt_cache.h"
#include "support/async/task.h"
#include "support/files/files.h"
#include "support/json/json.h"
#include "tensor/ops.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;
using brevon::json::Json;

struct Options {
    bool smoke = false;
    int tokens = 32;
    int repeats = 5;
    int rounds = 5;
    fs::path models = BREVON_BENCH_MODELS_DIR;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> std::string {
            const std::string prefix = std::string(name) + "=";
            return arg.rfind(prefix, 0) == 0 ? arg.substr(prefix.size()) : std::string();
        };
        if (arg == "--smoke")
            o.smoke = true;
        else if (auto v = value("--tokens"); !v.empty())
            o.tokens = std::max(2, std::stoi(v));
        else if (auto v = value("--repeats"); !v.empty())
            o.repeats = std::max(1, std::stoi(v));
        else if (auto v = value("--rounds"); !v.empty())
            o.rounds = std::max(1, std::stoi(v));
        else if (auto v = value("--models"); !v.empty())
            o.models = v;
        else {
            std::fprintf(stderr, "bench_serve: unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    if (o.smoke) {
        o.tokens = 4;
        o.repeats = 1;
        o.rounds = 1;
    }
    return o;
}

// About 1,000 tokens of system prompt holding the soft-prompt placeholder run.
std::string longSystemPrompt() {
    std::string text =
        "You are a careful assistant for a small organisation.\n\u2592\u2592\u2592\u2592 Answer briefly.\n";
    const std::string rule =
        "Keep the history of each movement in view, name the places and the dates you rely on, and say plainly "
        "when the record is thin. ";
    for (int i = 0; i < 40; ++i) text += rule;
    return text;
}

// Written once: the marker file is the last thing the writer leaves.
fs::path ensureBundle(const Options& o) {
    const fs::path dir = o.models / (o.smoke ? "serve-tiny" : "serve-0.6B-q4");
    const fs::path marker = dir / ".complete";
    if (fs::exists(marker)) return dir;
    fs::remove_all(dir);
    brevon::demo::TinyBundleOptions options;
    options.model.tokenizerDirectory = fs::path(BREVON_FIXTURES_DIR) / "tokenizer-qwen3";
    options.withPromptCaches = true;
    if (!o.smoke) {
        auto& m = options.model;
        m.hiddenSize = 1024;
        m.intermediateSize = 3072;
        m.hiddenLayers = 28;
        m.attentionHeads = 16;
        m.kvHeads = 8;
        m.headDim = 128;
        m.vocabularySize = 151936;
        m.tieWordEmbeddings = true;
        m.weights = brevon::demo::FixtureWeights::affine4;
        m.groupSize = 64;
        options.adapterLayers = 8;
        options.systemPrompt = longSystemPrompt();
    }
    const auto t0 = Clock::now();
    brevon::demo::writeTinyBundle(dir, options);
    std::ofstream(marker) << "written\n";
    std::printf("bundle written to %s in %.1f s\n", dir.c_str(), seconds(t0, Clock::now()));
    return dir;
}

// ---- The daemon and a plain HTTP client ----

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Reply {
    long status = 0;
    std::string body;
};

Reply post(std::uint16_t port, const std::string& path, const std::string& body) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

bool healthy(std::uint16_t port) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply.status == 200;
}

// The TCP port process `pid` listens on, or 0 while it listens on none.
std::uint16_t listeningPort(pid_t pid) {
    std::vector<std::string> sockets;  // "socket:[inode]" of each open socket
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(fd.path(), linkError).string();
        if (!linkError && target.rfind("socket:[", 0) == 0) sockets.push_back(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || std::find(sockets.begin(), sockets.end(), inode) == sockets.end()) continue;
            return static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return 0;
}

// `brevon-server serve` of this build on a loopback port the system picks, read back from the sockets it
// listens on (a port found free beforehand could be taken by another test's server before the daemon bound
// it, and the bench then talked to that one); stopped with SIGTERM at destruction.
class Daemon {
public:
    Daemon(const fs::path& bundle, const fs::path& stateDir, std::vector<std::string> extra) {
        const fs::path program =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "BrevonEval" / "brevon-server";
        std::vector<std::string> arguments = {program.string(),
                                              "serve",
                                              "-b",
                                              bundle.string(),
                                              "--state-dir",
                                              stateDir.string(),
                                              "--port",
                                              "0",
                                              "--allow-unauthenticated-local-dev",
                                              "--max-concurrency",
                                              "4",
                                              "--max-queue-depth",
                                              "16"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const fs::path log = stateDir.string() + ".log";
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE* err = std::fopen(log.c_str(), "w");
            if (err) ::dup2(::fileno(err), 2);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 6000 && (port_ == 0 || !healthy(port_)); ++i) {
            if (port_ == 0) port_ = listeningPort(pid_);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the daemon ended during start-up; see " + log.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

Json request(const std::string& model, int maxTokens, bool stream, const std::optional<std::string>& system) {
    Json messages = Json::array();
    if (system) messages.push_back({{"role", "system"}, {"content", *system}});
    messages.push_back({{"role", "user"}, {"content", "Why do protests fail?"}});
    return {
        {"model", model}, {"messages", messages}, {"max_tokens", maxTokens}, {"temperature", 0}, {"stream", stream}};
}

double timed(const std::function<void()>& run, int repeats) {
    std::vector<double> runs;
    for (int i = 0; i < repeats; ++i) {
        const auto t0 = Clock::now();
        run();
        runs.push_back(seconds(t0, Clock::now()));
    }
    return bench::median(runs);
}

void check(const Reply& reply) {
    if (reply.status != 200) throw std::runtime_error("request failed: " + std::to_string(reply.status) + reply.body);
}

// Total tokens per second of `concurrency` copies of `one` (each producing `tokens` tokens) at once.
double throughput(int concurrency, int tokens, const std::function<void()>& one) {
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrency; ++i) threads.emplace_back(one);
    for (auto& thread : threads) thread.join();
    return concurrency * static_cast<double>(tokens) / seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::ifstream loadavg("/proc/loadavg");
    std::string l1, l5, l15;
    loadavg >> l1 >> l5 >> l15;
    std::printf("load average: %s %s %s; %u cores\n", l1.c_str(), l5.c_str(), l15.c_str(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);

    const fs::path bundle = ensureBundle(opt);
    const fs::path scratch = fs::temp_directory_path() / ("bench-serve-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    int status = 0;
    try {
        // Prefill of the system prompt from text is the cost the cache saves; the override lets one daemon send
        // the same prompt as a client system message (no cache: the request carries system text).
        Daemon withPrompt(bundle, scratch / "with-prompt", {"--allow-system-override"});
        Daemon withoutPrompt(bundle, scratch / "without-prompt", {"--no-system-prompt"});
        std::printf("daemons listening on %u and %u\n", withPrompt.port(), withoutPrompt.port());
        std::fflush(stdout);
        const std::string systemText = brevon::files::readFile(bundle / "PromptResources" / "system-prompt.txt");

        // 1. Time to first token: a one-token answer, whole. The cached and the prompt-free requests alternate
        // (after a warm-up of each), so a change of the machine's load between them moves both.
        const std::string cachedBody = request("brevon", 1, false, std::nullopt).dump();
        const std::string textBody = request("brevon", 1, false, systemText).dump();
        const auto once = [&](std::uint16_t port, const std::string& body) {
            const auto t0 = Clock::now();
            check(post(port, "/v1/chat/completions", body));
            return seconds(t0, Clock::now());
        };
        (void)once(withPrompt.port(), cachedBody);
        (void)once(withoutPrompt.port(), cachedBody);
        std::vector<double> cachedRuns, noneRuns, pairRatios;
        for (int i = 0; i < std::max(3, opt.repeats); ++i) {
            cachedRuns.push_back(once(withPrompt.port(), cachedBody));
            noneRuns.push_back(once(withoutPrompt.port(), cachedBody));
            pairRatios.push_back(cachedRuns.back() / noneRuns.back());
        }
        const double cached = bench::median(cachedRuns), none = bench::median(noneRuns);
        (void)once(withPrompt.port(), textBody);
        const double asText = timed([&] { (void)once(withPrompt.port(), textBody); }, opt.repeats);
        std::printf(
            "time to first token: bundled prompt from its cache %.3f s, no system prompt %.3f s, prompt as text "
            "%.3f s\n  ratio cache / none = %.3f (median of alternating pairs %.3f; limit 1.10)\n  ratio text / "
            "cache = %.2f\n",
            cached, none, asText, cached / none, bench::median(pairRatios), asText / cached);
        std::fflush(stdout);

        // The same composition in this process, for the direct generation loop.
        brevon::cli::CompositionOptions options;
        options.bundlePath = bundle.string();
        auto engine =
            std::make_shared<brevon::gateway::CompositionEngine>(brevon::async::syncWait(options.loadComposition()));
        brevon::runtime::GenerateParameters parameters;
        parameters.temperature = 0;
        const auto direct = [&](int maxTokens) {
            brevon::runtime::GenerateParameters p = parameters;
            p.maxTokens = maxTokens;
            auto session = engine->sessionFromCache(false, p);
            auto reply = session->reply("Why do protests fail?", nullptr);
            int pieces = 0;
            while (reply->next()) ++pieces;
            return pieces;
        };
        direct(2);  // warm-up

        // Restoring the prebuilt cache in this process: the composition's held snapshot against reading the
        // file each time, each followed by one position written into every layer (what a request's prefill
        // does first), interleaved.
        {
            const auto writeOne = [](const brevon::runtime::KVCacheList& caches) {
                for (const auto& cache : caches) {
                    std::optional<tensor::Array> row;
                    {
                        // The state's views are let go first: held, they would make the update copy the buffer.
                        const auto state = cache->state();
                        if (state.empty()) continue;
                        tensor::Shape shape = state[0].shape();
                        shape[2] = 1;
                        row = tensor::zeros(shape, state[0].dtype());
                    }
                    (void)cache->update(*row, *row);
                }
            };
            const auto& composition = engine->composition();
            const fs::path file = *composition.systemPromptCachePath;
            std::vector<double> held, read;
            for (int i = 0; i < std::max(5, opt.repeats) + 1; ++i) {
                auto t0 = Clock::now();
                writeOne(*composition.loadSystemPromptCacheCopy());
                const double h = seconds(t0, Clock::now());
                t0 = Clock::now();
                writeOne(brevon::runtime::loadPromptCache(file).first);
                const double r = seconds(t0, Clock::now());
                if (i == 0) continue;  // the first reads the snapshot
                held.push_back(h);
                read.push_back(r);
            }
            std::printf(
                "restoring the prompt cache and writing one position: held snapshot %.1f ms, file read anew "
                "%.1f ms (medians)\n",
                bench::median(held) * 1e3, bench::median(read) * 1e3);
            std::fflush(stdout);
        }

        // 2. Concurrent decode throughput, through the daemon and directly: rounds of 1, 2 and 4 at once on
        // both paths, after one warm-up of each.
        const int tokens = opt.tokens;
        const std::string wholeBody = request("brevon", tokens, false, std::nullopt).dump();
        const auto viaHTTP = [&] { check(post(withPrompt.port(), "/v1/chat/completions", wholeBody)); };
        const auto viaLoop = [&] { direct(tokens); };
        const int counts[] = {1, 2, 4};
        for (int n : counts) {
            (void)throughput(n, tokens, viaHTTP);
            (void)throughput(n, tokens, viaLoop);
        }
        std::vector<double> httpRatios[3], loopRatios[3], relative[3];
        double http1Sum = 0, loop1Sum = 0;
        for (int round = 0; round < opt.rounds; ++round) {
            double http[3], loop[3];
            for (int c = 0; c < 3; ++c) {
                http[c] = throughput(counts[c], tokens, viaHTTP);
                loop[c] = throughput(counts[c], tokens, viaLoop);
            }
            http1Sum += http[0];
            loop1Sum += loop[0];
            for (int c = 1; c < 3; ++c) {
                httpRatios[c].push_back(http[c] / http[0]);
                loopRatios[c].push_back(loop[c] / loop[0]);
                relative[c].push_back(httpRatios[c].back() / loopRatios[c].back());
            }
        }
        std::printf("one at a time: daemon %.2f tok/s, generation loop %.2f tok/s (means of %d rounds)\n",
                    http1Sum / opt.rounds, loop1Sum / opt.rounds, opt.rounds);
        for (int c = 1; c < 3; ++c) {
            const auto spread = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return std::make_pair(v.front(), v.back());
            };
            const auto [lo, hi] = spread(relative[c]);
            std::printf(
                "%d concurrent: throughput ratio to one, daemon %.2f, generation loop %.2f\n  ratio daemon / loop "
                "= %.3f (rounds %.3f-%.3f; limit: at least 0.95)\n",
                counts[c], bench::median(httpRatios[c]), bench::median(loopRatios[c]), bench::median(relative[c]), lo,
                hi);
            std::fflush(stdout);
        }

        // 3. Per-token time of a stream: the difference of two lengths removes the prompt's cost.
        const int shortLength = 2, longLength = 2 + tokens;
        const auto streamed = [&](int maxTokens) {
            const std::string body = request("brevon", maxTokens, true, std::nullopt).dump();
            return timed([&] { check(post(withPrompt.port(), "/v1/chat/completions", body)); }, opt.repeats);
        };
        const auto looped = [&](int maxTokens) { return timed([&] { direct(maxTokens); }, opt.repeats); };
        const double httpPerToken = (streamed(longLength) - streamed(shortLength)) / tokens;
        const double loopPerToken = (looped(longLength) - looped(shortLength)) / tokens;
        std::printf(
            "per-token time: stream through HTTP %.2f ms, generation loop %.2f ms\n  ratio stream / loop = %.3f "
            "(limit 1.05)\n",
            httpPerToken * 1e3, loopPerToken * 1e3, httpPerToken / loopPerToken);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_serve: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    curl_global_cleanup();
    return status;
}
