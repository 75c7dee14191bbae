// Timings of the AI export's text work: redacting a mebibyte of text, and diffing two files of
// 2,000 lines each. The inputs are made up once and reused by every iteration.

#include "QuorinCore/Export/LineDiff.hpp"
#include "QuorinCore/Export/SecretRedactor.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace {

constexpr std::size_t mebibyte = 1 << 20;
constexpr std::string_view home = "/Users/ana";

// Lines as they appear in shell start-up files, configuration, environment files, logs and
// prose, none of them secret.
constexpr std::array ordinaryLines{
    std::string_view("export PATH=\"/Users/ana/.local/bin:/opt/homebrew/bin:$PATH\""),
    std::string_view("alias ll='ls -lah --color=auto'"),
    std::string_view("[ -f ~/.fzf.zsh ] && source ~/.fzf.zsh"),
    std::string_view("if [ -d \"$HOME/.cargo\" ]; then . \"$HOME/.cargo/env\"; fi"),
    std::string_view("  \"editor.fontSize\": 13, \"files.autoSave\": \"afterDelay\","),
    std::string_view("{\"name\": \"web\", \"version\": \"2.4.1\", \"private\": true}"),
    std::string_view("LOG_LEVEL=info"),
    std::string_view("DATABASE_HOST=db.internal.example:5432"),
    std::string_view("2024-05-02T09:14:07Z INFO GET /api/v1/items?page=2&sort=desc 200 12ms"),
    std::string_view("2024-05-02T09:14:08Z WARN retrying upload of /Users/ana/Movies/clip.mov"),
    std::string_view("The installer wrote a new launch agent and asked for a restart."),
    std::string_view("Compiling quorin v0.1.0 (/Users/ana/src/quorin) in 4.2 s"),
};

// Lines with something to redact.
constexpr std::array secretLines{
    std::string_view("export OPENAI_API_KEY=\"sk-proj-Zq3vR8mW2kLx9TnB\""),
    std::string_view("//registry.npmjs.org/:_authToken=npm_AbCdEfGh12345678"),
    std::string_view("Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"),
    std::string_view("AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE"),
    std::string_view("curl \"https://api.example.com/v1?token=abc123&format=json\""),
    std::string_view("  \"_authToken\": \"npm_SecretSecret123\","),
};

// About a mebibyte of lines, one in `secretEvery` of them with a secret.
std::string mixedText(std::size_t secretEvery) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> ordinary(0, ordinaryLines.size() - 1);
    std::uniform_int_distribution<std::size_t> secret(0, secretLines.size() - 1);
    std::string text;
    for (std::size_t line = 0; text.size() < mebibyte; ++line) {
        text +=
            line % secretEvery == 0 ? secretLines[secret(random)] : ordinaryLines[ordinary(random)];
        text += '\n';
    }
    return text;
}

void redact(benchmark::State& state, const std::string& text) {
    const SecretRedactor redactor;
    const ValidatedHomeDirectory homeDirectory = ValidatedHomeDirectory::validating(home);
    for (auto _ : state) {
        benchmark::DoNotOptimize(redactor.redact(text, homeDirectory));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_RedactMixedText(benchmark::State& state) {
    redact(state, mixedText(20));
}
BENCHMARK(BM_RedactMixedText)->Unit(benchmark::kMillisecond);

// Every line a secret: the worst realistic case, every rule replacing often.
void BM_RedactSecretsOnly(benchmark::State& state) {
    redact(state, mixedText(1));
}
BENCHMARK(BM_RedactSecretsOnly)->Unit(benchmark::kMillisecond);

// Text shaped to cost the rules the most, each a unit repeated to a mebibyte between an opening
// and a closing: long words of keywords and separators, keys and parameters with nothing after
// them, rows of private-key markers, quoted values that never close, tokens whose prefix comes
// again and again in one word.
struct Adversary {
    std::string_view name;
    std::string_view opening;
    std::string_view unit;
    std::string_view closing = "";
};

constexpr std::array adversaries{
    Adversary{"token_ run", "", "token_"},
    Adversary{"auth- run", "", "auth-"},
    Adversary{"token_a run", "", "token_a"},
    Adversary{"_auth run", "", "_auth"},
    Adversary{"token_ run after a non-ASCII letter", "\xC3\xA9", "token_"},
    Adversary{"keys each with a separator but no value", "", "token = "},
    Adversary{"one key of many segments, then a value", "token", "_a1", "=v"},
    Adversary{"query parameters with no value", "", "&token="},
    Adversary{"JSON auth members with no value", "", "\"auth\": "},
    Adversary{"BEGIN marker run", "", "-----BEGIN PRIVATE KEY-----"},
    Adversary{"END marker lines", "", "-----END RSA PRIVATE KEY-----\n"},
    Adversary{"unclosed quoted value", "token=\"", "v"},
    Adversary{"unclosed quoted values, one a line", "", "password=\"v v v v\\\" v v\n"},
    Adversary{"ghp_ run", "", "ghp_"},
    Adversary{"eyJ- run", "", "eyJ-"},
};

void BM_RedactWorstCase(benchmark::State& state) {
    const Adversary& adversary = adversaries.at(static_cast<std::size_t>(state.range(0)));
    std::string text(adversary.opening);
    while (text.size() + adversary.unit.size() + adversary.closing.size() <= mebibyte) {
        text += adversary.unit;
    }
    text += adversary.closing;
    redact(state, text);
    state.SetLabel(std::string(adversary.name));
}
BENCHMARK(BM_RedactWorstCase)
    ->DenseRange(0, static_cast<std::int64_t>(adversaries.size()) - 1)
    ->Unit(benchmark::kMillisecond);

// Two versions of a 2,000-line file: every `changeEvery`th line of the new one differs (1: no
// line in common, the largest table walk).
void BM_LineDiff2000Lines(benchmark::State& state) {
    const auto changeEvery = static_cast<std::size_t>(state.range(0));
    std::string old;
    std::string changed;
    for (std::size_t line = 0; line < 2'000; ++line) {
        const std::string text = "line " + std::to_string(line) + " of a configuration file";
        old += text + '\n';
        changed += (line % changeEvery == 0 ? "changed " + text : text) + '\n';
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(LineDiff::hunks(old, changed, 3));
    }
}
BENCHMARK(BM_LineDiff2000Lines)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin
