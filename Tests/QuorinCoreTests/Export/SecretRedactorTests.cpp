#include "QuorinCore/Export/SecretRedactor.hpp"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorin {
namespace {

std::string redacted(const std::string& text, const std::string& home = "/Users/ana") {
    return SecretRedactor().redact(text, home);
}

// Each row is redacted, and redacting its output again changes nothing; a home directory that is
// refused gives the refusal's text, even for an empty text.
TEST(SecretRedactorTest, RedactsByTheTable) {
    struct Row {
        std::string input;
        std::optional<std::string> output{};  // none for a near-miss, which stays as it is
        std::string home = "/Users/ana";
    };
    const std::string jwtHead = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0";
    // The longest unclosed quoted value whose match attempt fits in the engine's stack: 32 bytes
    // for each of its characters and for each of six states before it. One more fails closed, on
    // ASCII text (tried at keywords) and on other text (the engine's search) alike.
    const std::string fits(SecretRedactor::maximumRegexStackBytes / 32 - 6, 'v');
    const std::vector<Row> rows{
        // clang-format off
        // The home directory is refused in this order; "~" is not expanded; a home that normalizes
        // to the root is refused.
        {"", "AIExportOptionsError.emptyHomeDirectory", ""},
        {"", "AIExportOptionsError.relativeHomeDirectory", "~"},
        {"", "AIExportOptionsError.rootHomeDirectory", "/Users/.."},
        // The home directory, only where it ends; file URLs in any letter case.
        {"/Users/ana/project/.env PATH=/opt/bin:/Users/ana", "~/project/.env PATH=/opt/bin:~"},
        {"\"/h\" '/h' `/h` (/h) [/h] {/h} </h> /h: /h, /h; /h! /h?\t/h\r\n", "\"~\" '~' `~` (~) [~] {~} <~> ~: ~, ~; ~! ~?\t~\r\n", "/h"},
        {"/Users/anabel /Users/ana_old data/Users/ana x_/Users/ana ~/Users/ana .//Users/ana /users/ANA"},
        {"file:///Users/ana/x FILE://LocalHost/USERS/ana", "file://~/x file://localhost/~"},
        {"xfile:///Users/ana/x file:///Users/anabel"},
        // The home directory's characters are literal, and a validated home is normalized.
        {"/Users/a.b+c(1)/x /Users/aXb+c(1)/x", "~/x /Users/aXb+c(1)/x", "/Users/a.b+c(1)"},
        {"/Users/ana/x /Users/anax", "~/x /Users/anax", "//Users//ana/./projects/../"},
        // Private-key blocks, each to its own end marker, or without one to the end of the text.
        {"a\n-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\nb -----BEGIN PRIVATE KEY-----1-----END PRIVATE KEY-----", "a\n[REDACTED PRIVATE KEY]\nb [REDACTED PRIVATE KEY]"},
        {"a -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA KEY-----\n-----END  PRIVATE KEY ----- b", "a [REDACTED PRIVATE KEY]"},
        {"-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY----- -----begin private key-----x -----BEGIN PRIVATE KEY ----- -----BEGINRSA PRIVATE KEY-----"},
        // Authorization headers, to the end of their line.
        {"Authorization: Bearer abc.def\nproxy-authorization :  Basic x", "Authorization: [REDACTED]\nproxy-authorization :  [REDACTED]"},
        {"Authorization required"},
        // JSON auth members keep their quotes; other members are not assignments.
        {R"({"_authToken": "s3cr\"et"} "_AUTH" : "a\\")", R"({"_authToken": "[REDACTED]"} "_AUTH" : "[REDACTED]")"},
        {R"({"author": "Ana", "password": "hunter2", "auth": 12})"},
        // Quoted assignments lose their quotes; an unclosed quote takes the rest of its line. The
        // key's tail is the key.
        {R"(API_KEY="a b" db-password:'x' apikey="z" oauth="o" my_secret_value="w")", "API_KEY=[REDACTED] db-password:[REDACTED] apikey=[REDACTED] oauth=[REDACTED] my_secret_value=[REDACTED]"},
        {"token = \"abc def\nsecret='abc\r\nnext", "token = [REDACTED]\nsecret=[REDACTED]\r\nnext"},
        {R"(username="ana" keyboard="us" tokens="x")"},
        // URL query parameters.
        {"/cb?token=abc&state=1#f ?Signature=a&Access_Token=z&sig=y", "/cb?token=[REDACTED]&state=1#f ?Signature=[REDACTED]&Access_Token=[REDACTED]&sig=[REDACTED]"},
        {"https://x/?tokenizer=abc&page=2"},
        // Unquoted assignments.
        {"password: hunter2 and api_key=abc,def&x //r/:_authToken=npm_abc", "password: [REDACTED] and api_key=[REDACTED],def&x //r/:_authToken=[REDACTED]"},
        {"author=ana tokenizer = x token token="},
        // Prefixed tokens need eight characters and stand alone.
        {"sk-abcdefgh sk-abcdefg github_pat_abcdefgh github_pat_abcdefg npm_abcdefgh npm_abcdefg", "[REDACTED] sk-abcdefg [REDACTED] github_pat_abcdefg [REDACTED] npm_abcdefg"},
        {"sk-proj-abcd_fgh. ghp_abcdefgh gho_abcdefgh ghu_abcdefgh ghs_abcdefgh ghr_abcdefgh", "[REDACTED]. [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
        {"ghp_abcdefg ghx_abcdefgh xsk-abcdefgh npm_abcdefgh_x 1ghp_abcdefgh"},
        // Access-key identifiers: exactly 16 upper-case letters and digits after the prefix.
        {"id ASIAABCDEFGHIJ012345. AKIAABCDEFGHIJ012345", "id [REDACTED]. [REDACTED]"},
        {"AKIAABCDEFGHIJ01234 AKIAABCDEFGHIJ0123456 xAKIAABCDEFGHIJ012345 AKIAabcdefghij012345"},
        // JSON Web Tokens.
        {jwtHead + ".abcdefgh", "[REDACTED]"},
        {jwtHead + ".abcdefg x" + jwtHead + ".abcdefgh eyJabcd.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefgh eyJhbGciOiJIUzI1NiJ9.abcdefgh.abcdefgh"},
        // Each rule sees the output of the ones before: the home directory goes first, the query
        // marker is kept.
        {"PASSWORD_FILE=/Users/ana/pw ?token=abc", "PASSWORD_FILE=[REDACTED] ?token=[REDACTED]"},
        {"Ünïcödé token=ß€ 🙂", "Ünïcödé token=[REDACTED] 🙂"},
        // Letter case is ignored the engine's way: KELVIN SIGN is a "k", LONG S an "s", SHARP S
        // an "ss", in the keyword and in the segments after it.
        {"api-\u212Aey_\u212A\u017F=1 pa\u00DFwd: x", "api-\u212Aey_\u212A\u017F=[REDACTED] pa\u00DFwd: [REDACTED]"},
        {"a\xFF!", "a\xEF\xBF\xBD!"},  // bytes that are not UTF-8 are read as U+FFFD
        // A value that needs more of the engine's stack than it has is replaced from where its
        // match began to the end of its line, or of the text when the match began on a line before.
        {"x token=\"" + fits + "\ny", "x token=[REDACTED]\ny"},
        {"x token=\"" + fits + "v\ny", "x [REDACTED]\ny"},
        {"\xC3\xA9 token=\"" + fits + "\ny", "\xC3\xA9 token=[REDACTED]\ny"},
        {"\xC3\xA9 token=\"" + fits + "v\ny", "\xC3\xA9 [REDACTED]\ny"},
        {"x token\n= \"" + fits + "v\ny", "x [REDACTED]"},
        // clang-format on
    };
    for (const Row& row : rows) {
        const std::string expected = row.output.value_or(row.input);
        try {
            EXPECT_EQ(redacted(row.input, row.home), expected) << row.input;
            EXPECT_EQ(redacted(expected, row.home), expected) << row.input;
        } catch (const AIExportOptionsError& error) {
            EXPECT_EQ(error.what(), expected) << row.home;
        }
    }
}

// A diff compares and shows each private-key block as one piece, with the rest of the lines it
// touches, however many blocks a line chains.
TEST(SecretRedactorTest, KeepsEachPrivateKeyBlockInOnePieceOfLines) {
    const std::string begin = "-----BEGIN PRIVATE KEY-----";
    const std::string end = "-----END PRIVATE KEY-----";
    const std::string chain = "a " + begin + "\n1\n" + end + " " + begin + "\n2\n" + end + " b";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\n" + begin + "\n1\r\n\n" + end + "\nb", {"a", begin + "\n1\r\n\n" + end, "b"}},
        {chain + "\nc\n" + begin + "\n3\n\n", {chain, "c", begin + "\n3\n"}},
    };
    for (const auto& [text, pieces] : cases) {
        const auto cut = SecretRedactor::linesKeepingPrivateKeysWhole(text);
        EXPECT_EQ(std::vector<std::string>(cut.begin(), cut.end()), pieces) << text;
    }
}

// Realistic files a change to a protected path may show; redacting what the redactor produced
// must change nothing, and none of the planted secrets may survive.
TEST(SecretRedactorTest, RedactedTextIsAFixedPoint) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> corpus{
        {R"(# ~/.zshrc
export PATH="/Users/ana/.local/bin:$PATH"
export OPENAI_API_KEY="sk-proj-Zq3vR8mW2kLx9TnB"
alias k='kubectl --token=eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJrdWJlIn0.c2lnbmF0dXJlLXZhbHVl'
{"_authToken": "npm_SecretSecret123", "auth": "YW5hOmh1bnRlcjI=", "apiKey": "AKIAABCDEFGHIJKLMNOP"}
SESSION_SECRET="unterminated
)",
         {"Zq3vR8mW2kLx9TnB", "c2lnbmF0dXJl", "/Users/ana", "npm_Secret", "YW5hOmh1",
          "AKIAABCDEFGHIJKLMNOP", "unterminated"}},
        {R"(2024-05-02T09:14:08Z DEBUG headers: Authorization: Bearer eyJabc.def.ghi
2024-05-02T09:14:09Z WARN login failed user=ana password=hunter2 from file:///Users/ana/x
-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ
-----END OPENSSH PRIVATE KEY-----
)",
         {"eyJabc", "hunter2", "/Users/ana", "b3BlbnNzaC1rZXkt"}},
    };
    for (const auto& [text, secrets] : corpus) {
        const std::string once = redacted(text);
        EXPECT_EQ(redacted(once), once) << once;
        for (const std::string& secret : secrets) {
            EXPECT_EQ(once.find(secret), std::string::npos) << secret << " survived in\n" << once;
        }
    }
}

// The rules as they are documented, applied one after the other with the regular-expression
// engine directly: the redactor compiles some of them in a faster form, which must not change a
// single output.
std::string documentedSecretRules(const std::string& text) {
    const std::string key =
        R"re(((?:[A-Za-z0-9]+[_-])*(?:api[_-]?key|token|secret|password|passwd|auth)(?:[_-][A-Za-z0-9]+)*|_authToken|_auth))re";
    const std::vector<std::pair<std::string, std::string>> rules{
        // clang-format off
        {R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:.*?-----END [A-Z0-9 ]*PRIVATE KEY-----|.*))re", "[REDACTED PRIVATE KEY]"},
        {R"re((?im)(authorization\s*:\s*)[^\r\n]+)re", "$1[REDACTED]"},
        {R"re((?i)("(?:auth|_authToken|_auth)"\s*:\s*)"(?:\\.|[^"\\\r\n])*")re", R"re($1"[REDACTED]")re"},
        {"(?i)" + key + R"re((\s*[:=]\s*)"(?:\\.|[^"\\\r\n])*")re", "$1$2[REDACTED]"},
        {"(?i)" + key + R"re((\s*[:=]\s*)'(?:\\.|[^'\\\r\n])*')re", "$1$2[REDACTED]"},
        {"(?im)" + key + R"re((\s*[:=]\s*)["'][^\r\n]*$)re", "$1$2[REDACTED]"},
        {R"re((?i)([?&](?:token|access_token|api[_-]?key|secret|password|passwd|auth|signature|sig))=([^&\s#]+))re", "$1=[REDACTED]"},
        {"(?i)" + key + R"re((\s*[:=]\s*)[^\s"'&,]+)re", "$1$2[REDACTED]"},
        {R"re((?<![A-Za-z0-9])(?:sk-(?:proj-)?[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}|npm_[A-Za-z0-9]{8,})(?![A-Za-z0-9_-]))re", "[REDACTED]"},
        {R"re((?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9]))re", "[REDACTED]"},
        {R"re((?<![A-Za-z0-9])eyJ[A-Za-z0-9_-]{5,2045}\.eyJ[A-Za-z0-9_-]{5,8190}\.[A-Za-z0-9_-]{8,2048}(?![A-Za-z0-9_-]))re", "[REDACTED]"},
        // clang-format on
    };
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(text);
    for (const auto& [pattern, replacement] : rules) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        const std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
        const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(current, status));
        current = matcher->replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
        EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    }
    std::string result;
    current.toUTF8String(result);
    return result;
}

TEST(SecretRedactorTest, MatchesTheDocumentedRulesOnRandomText) {
    // Pieces that make keys, separators, values, tokens, private-key markers and their
    // near-misses, including the characters outside ASCII that match keyword letters only when
    // letter case is ignored (KELVIN SIGN, LONG S, and SHARP S in both cases for "ss") and white
    // space outside ASCII (NO-BREAK SPACE).
    // clang-format off
    const std::vector<std::string> pieces{
        "a",      "Z9",   "_",  "-",    "auth", "AUTH", "token", "Token",        "api",      "key",
        "secret", "pass", "wd", "word", "=",    ":",    " ",     "\n",           "\r\n",     "\"",
        "'",      "\\",   "&",  ",",    "?",    "#",    "x=1",   "\xE2\x84\xAA", "\xC5\xBF", "eyJ",
        ".", "-----BEGIN EC PRIVATE KEY-----", "-----END PRIVATE KEY-----", "-----BEGIN ",
        "pa\xC3\x9F", "\xE1\xBA\x9E", "\xC2\xA0", "authorization", "sk-", "proj-", "ghp_",
        "github_pat_", "npm_", "AKIA", "\n-----END RSA PRIVATE KEY-----\n"};
    // clang-format on
    std::mt19937 random(20261206);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    // Some stretches are runs of one or two pieces, the shapes that cost a pattern the most: long
    // words of keywords and separators, rows of markers, quotes that open and never close.
    std::bernoulli_distribution run(0.05);
    std::uniform_int_distribution<int> repeats(2, 30);
    for (int sample = 0; sample < 4000; ++sample) {
        std::string text;
        for (int count = length(random); count > 0; --count) {
            std::string stretch = pieces[piece(random)];
            if (run(random)) {
                stretch += pieces[piece(random)];
                for (int times = repeats(random); times > 1; --times) {
                    text += stretch;
                }
            }
            text += stretch;
        }
        ASSERT_EQ(SecretRedactor().redactingSecrets(text), documentedSecretRules(text)) << text;
    }
}

}  // namespace
}  // namespace quorin
