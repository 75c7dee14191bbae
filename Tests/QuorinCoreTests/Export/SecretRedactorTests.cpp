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

TEST(ValidatedHomeDirectoryTest, RefusesInOrder) {
    using enum AIExportOptionsError::Kind;
    const std::vector<std::pair<AIExportOptionsError::Kind, std::vector<std::string>>> failures{
        {emptyHomeDirectory, {""}},
        {relativeHomeDirectory, {"~", "~/ana", "Users/ana", " /Users/ana"}},  // "~" not expanded
        {rootHomeDirectory, {"/", "/./", "//", "/Users/.."}}};
    for (const auto& [kind, homes] : failures) {
        for (const std::string& home : homes) {
            try {
                (void)ValidatedHomeDirectory::validating(home);
                ADD_FAILURE() << "accepted \"" << home << "\"";
            } catch (const AIExportOptionsError& error) {
                EXPECT_EQ(error.kind(), kind) << home;
            }
        }
    }
    // The redactor validates even for an empty text.
    EXPECT_THROW(redacted("", ""), AIExportOptionsError);
}

// Each row is redacted, and redacting its output again changes nothing.
TEST(SecretRedactorTest, RedactsByTheTable) {
    struct Row {
        std::string input;
        std::optional<std::string> output{};  // none for a near-miss, which stays as it is
        std::string home = "/Users/ana";
    };
    const std::string jwtHead = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0";
    const std::vector<Row> rows{
        {""},
        // The home directory, only where it ends.
        {"/Users/ana/project/.env", "~/project/.env"},
        {"/Users/ana", "~"},
        {"cd /Users/ana\n", "cd ~\n"},
        {"PATH=/opt/bin:/Users/ana/bin", "PATH=/opt/bin:~/bin"},
        {"\"/Users/ana\" '/Users/ana' `/Users/ana`", "\"~\" '~' `~`"},
        {"(/Users/ana) [/Users/ana] {/Users/ana} </Users/ana>", "(~) [~] {~} <~>"},
        {"/Users/ana: /Users/ana, /Users/ana; /Users/ana! /Users/ana?", "~: ~, ~; ~! ~?"},
        {"/Users/ana\t/Users/ana\r\n", "~\t~\r\n"},
        {"/Users/anabel /Users/ana_old /Users/ana-2 /Users/ana.bak /Users/ana~"},
        {"data/Users/ana /mnt/Users/ana/x x_/Users/ana ~/Users/ana .//Users/ana"},
        {"/users/ANA"},  // letter case matters outside file URLs
        // File URLs, in any letter case.
        {"file:///Users/ana/x", "file://~/x"},
        {"file://localhost/Users/ana/x", "file://localhost/~/x"},
        {"FILE:///users/ANA/x", "file://~/x"},
        {"File://LocalHost/USERS/ana", "file://localhost/~"},
        {"<file:///Users/ana>", "<file://~>"},
        {"xfile:///Users/ana/x file:///Users/anabel"},  // another scheme, another user
        // The home directory's characters are literal.
        {"/Users/a.b+c(1)/x", "~/x", "/Users/a.b+c(1)"},
        {"/Users/aXb+c(1)/x", std::nullopt, "/Users/a.b+c(1)"},
        {"/Users/a.bbc(1)", std::nullopt, "/Users/a.b+c(1)"},
        {"/srv/[x]{2}|$^\\/y", "~/y", "/srv/[x]{2}|$^\\"},
        // Validated homes are normalized; what is left is taken as it is.
        {"/Users/ana/x /Users/anax", "~/x /Users/anax", "/Users/ana/"},
        {"/Users/ana/x /Users/ana/projects", "~/x ~/projects", "//Users//ana/./projects/.."},
        {"/home/ana.b (2)/x", "~/x", "/home/ana.b (2)"},
        // Private-key blocks, each to its own end marker.
        {"a\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nIBAo=\n-----END EC PRIVATE KEY-----\nb",
         "a\n[REDACTED PRIVATE KEY]\nb"},
        {"-----BEGIN RSA PRIVATE KEY-----\r\nx\r\n-----END RSA PRIVATE KEY-----",
         "[REDACTED PRIVATE KEY]"},
        {"-----BEGIN PRIVATE KEY-----1-----END PRIVATE KEY----- keep "
         "-----BEGIN OPENSSH PRIVATE KEY-----2-----END OPENSSH PRIVATE KEY-----",
         "[REDACTED PRIVATE KEY] keep [REDACTED PRIVATE KEY]"},
        {"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE"},
        {"-----begin private key-----x-----end private key-----"},
        // Authorization headers.
        {"Authorization: Bearer abc.def\nAccept: */*", "Authorization: [REDACTED]\nAccept: */*"},
        {"authorization :  Basic dXNlcg==", "authorization :  [REDACTED]"},
        {"curl -H 'Authorization: token x' url", "curl -H 'Authorization: [REDACTED]"},
        {"Proxy-Authorization: Basic x", "Proxy-Authorization: [REDACTED]"},
        {"Authorization required"},
        // JSON auth members keep their quotes; other members are not assignments.
        {R"({"_authToken": "s3cr\"et"})", R"({"_authToken": "[REDACTED]"})"},
        {R"({"auth":"dXNlcjpwYXNz","x":1})", R"({"auth":"[REDACTED]","x":1})"},
        {R"("_AUTH" : "a\\")", R"("_AUTH" : "[REDACTED]")"},
        {R"({"author": "Ana", "password": "hunter2", "auth": 12})"},
        // Quoted assignments lose their quotes; an unclosed quote takes the rest of its line.
        {R"(export OPENAI_API_KEY="abc def")", "export OPENAI_API_KEY=[REDACTED]"},
        {R"(password = "a\"b" rest)", "password = [REDACTED] rest"},
        {R"(GITHUB_TOKEN:"x")", "GITHUB_TOKEN:[REDACTED]"},
        {R"(db-password="x" api-key="y" apikey="z")",
         "db-password=[REDACTED] api-key=[REDACTED] apikey=[REDACTED]"},
        {R"(my_secret_value="x")", "my_secret_value=[REDACTED]"},
        {"PASSWORD='p@ss word'", "PASSWORD=[REDACTED]"},
        {"Passwd: 'x\\'y'", "Passwd: [REDACTED]"},
        {"token = \"abc def\nnext", "token = [REDACTED]\nnext"},
        {"secret='abc\r\nnext", "secret=[REDACTED]\r\nnext"},
        {R"(oauth="x")", "oauth=[REDACTED]"},  // the key's tail is the key
        {R"(username="ana" keyboard="us" tokens="x")"},
        // URL query parameters.
        {"https://x/cb?token=abc123&state=1#frag", "https://x/cb?token=[REDACTED]&state=1#frag"},
        {"https://x/?a=1&sig=abc#x", "https://x/?a=1&sig=[REDACTED]#x"},
        {"https://x/?Signature=abc&Access_Token=zzz",
         "https://x/?Signature=[REDACTED]&Access_Token=[REDACTED]"},
        {"https://x/?tokenizer=abc&page=2"},
        // Unquoted assignments.
        {"TOKEN=abc", "TOKEN=[REDACTED]"},
        {"password: hunter2 and more", "password: [REDACTED] and more"},
        {"api_key=abc,def&x", "api_key=[REDACTED],def&x"},
        {"client_secret=s3\tnext", "client_secret=[REDACTED]\tnext"},
        {"//registry.npmjs.org/:_authToken=npm_abc", "//registry.npmjs.org/:_authToken=[REDACTED]"},
        {"oauth=xyz", "oauth=[REDACTED]"},
        {"author=ana tokenizer = x token"},
        {"token="},
        // Prefixed tokens need eight characters and stand alone.
        {"sk-abcdefgh sk-abcdefg", "[REDACTED] sk-abcdefg"},
        {"sk-proj-abcd_fgh.", "[REDACTED]."},
        {"ghp_abcdefgh gho_abcdefgh ghu_abcdefgh ghs_abcdefgh ghr_abcdefgh",
         "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
        {"ghp_abcdefg ghx_abcdefgh xsk-abcdefgh npm_abcdefgh_x 1ghp_abcdefgh"},
        {"github_pat_abcdefgh github_pat_abcdefg", "[REDACTED] github_pat_abcdefg"},
        {"npm_abcdefgh npm_abcdefg", "[REDACTED] npm_abcdefg"},
        // Access-key identifiers: exactly 16 upper-case letters and digits after the prefix.
        {"AKIAABCDEFGHIJ012345", "[REDACTED]"},
        {"id ASIAABCDEFGHIJ012345.", "id [REDACTED]."},
        {"AKIAABCDEFGHIJ01234 AKIAABCDEFGHIJ0123456 xAKIAABCDEFGHIJ012345 AKIAabcdefghij012345"},
        // JSON Web Tokens.
        {"Bearer-less " + jwtHead + ".dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
         "Bearer-less [REDACTED]"},
        {jwtHead + ".abcdefgh", "[REDACTED]"},
        {jwtHead + ".abcdefg eyJabcd.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefgh"},
        {"eyJhbGciOiJIUzI1NiJ9.abcdefgh.abcdefgh x" + jwtHead + ".abcdefgh"},
        // Each rule sees the output of the ones before: the home directory goes first, a quoted
        // value already replaced is not taken again, the query marker is kept.
        {"PASSWORD_FILE=/Users/ana/pw", "PASSWORD_FILE=[REDACTED]"},
        {R"(token="a b" next)", "token=[REDACTED] next"},
        {"?token=abc", "?token=[REDACTED]"},
        {"Ünïcödé token=ß€ 🙂", "Ünïcödé token=[REDACTED] 🙂"},
        {"a\xFF!", "a\xEF\xBF\xBD!"},  // bytes that are not UTF-8 are read as U+FFFD
    };
    for (const Row& row : rows) {
        const std::string expected = row.output.value_or(row.input);
        EXPECT_EQ(redacted(row.input, row.home), expected) << row.input;
        EXPECT_EQ(redacted(expected, row.home), expected) << row.input;
    }
}

// Realistic files a change to a protected path may show; redacting what the redactor produced
// must change nothing, and none of the planted secrets may survive.
TEST(SecretRedactorTest, RedactedTextIsAFixedPoint) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> corpus{
        {R"(# ~/.zshrc
export PATH="/Users/ana/.local/bin:$PATH"
export OPENAI_API_KEY="sk-proj-Zq3vR8mW2kLx9TnB"
export GITHUB_TOKEN=ghp_1234567890abcdefghij
alias k='kubectl --token=eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJrdWJlIn0.c2lnbmF0dXJlLXZhbHVl'
source "/Users/ana/.nvm/nvm.sh"
[ -f ~/.fzf.zsh ] && source ~/.fzf.zsh
export HISTFILE=/Users/ana/.zsh_history
curl -s "https://api.example.com/v1?api_key=abc123&format=json" | jq .
)",
         {"Zq3vR8mW2kLx9TnB", "ghp_1234567890", "c2lnbmF0dXJl", "abc123", "/Users/ana"}},
        {R"(; ~/.npmrc
//registry.npmjs.org/:_authToken=npm_AbCdEfGh12345678
@corp:registry=https://npm.corp.example/
//npm.corp.example/:_auth=dXNlcjpwYXNzd29yZA==
always-auth=true
)",
         {"npm_AbCd", "dXNlcjpw"}},
        {R"(# .env
DATABASE_URL=postgres://app:pa55@db:5432/app
DB_PASSWORD='correct horse battery'
STRIPE_SECRET_KEY=sk-live1234567890
AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE
AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
SESSION_SECRET="unterminated
)",
         {"correct horse", "sk-live1234567890", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI",
          "unterminated"}},
        {R"({
  "registry": "https://registry.npmjs.org/",
  "_authToken": "npm_SecretSecret123",
  "auth": "YW5hOmh1bnRlcjI=",
  "token": "ghs_abcdefghijklmnop",
  "home": "/Users/ana/projects",
  "settings": {"apiKey": "AKIAABCDEFGHIJKLMNOP", "retries": 3}
})",
         {"npm_SecretSecret123", "YW5hOmh1bnRlcjI", "ghs_abcdefgh", "AKIAABCDEFGHIJKLMNOP",
          "/Users/ana"}},
        {R"(2024-05-02T09:14:07Z INFO GET /callback?code=1&token=tok_98765&state=xyz 200
2024-05-02T09:14:08Z DEBUG headers: Authorization: Bearer eyJabc.def.ghi
2024-05-02T09:14:09Z WARN login failed user=ana password=hunter2 from 10.0.0.7
2024-05-02T09:14:10Z INFO wrote file:///Users/ana/Library/Logs/app.log
-----BEGIN OPENSSH PRIVATE KEY-----
b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ
-----END OPENSSH PRIVATE KEY-----
)",
         {"tok_98765", "eyJabc", "hunter2", "/Users/ana", "b3BlbnNzaC1rZXkt"}},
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
        {R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)re",
         "[REDACTED PRIVATE KEY]"},
        {R"re((?im)(authorization\s*:\s*)[^\r\n]+)re", "$1[REDACTED]"},
        {R"re((?i)("(?:auth|_authToken|_auth)"\s*:\s*)"(?:\\.|[^"\\\r\n])*")re",
         R"re($1"[REDACTED]")re"},
        {"(?i)" + key + R"re((\s*[:=]\s*)"(?:\\.|[^"\\\r\n])*")re", "$1$2[REDACTED]"},
        {"(?i)" + key + R"re((\s*[:=]\s*)'(?:\\.|[^'\\\r\n])*')re", "$1$2[REDACTED]"},
        {"(?im)" + key + R"re((\s*[:=]\s*)["'][^\r\n]*$)re", "$1$2[REDACTED]"},
        {R"re((?i)([?&](?:token|access_token|api[_-]?key|secret|password|passwd|auth|signature|sig))=([^&\s#]+))re",
         "$1=[REDACTED]"},
        {"(?i)" + key + R"re((\s*[:=]\s*)[^\s"'&,]+)re", "$1$2[REDACTED]"},
        {R"re((?<![A-Za-z0-9])(?:sk-(?:proj-)?[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}|npm_[A-Za-z0-9]{8,})(?![A-Za-z0-9_-]))re",
         "[REDACTED]"},
        {R"re((?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9]))re", "[REDACTED]"},
        {R"re((?<![A-Za-z0-9])eyJ[A-Za-z0-9_-]{5,2045}\.eyJ[A-Za-z0-9_-]{5,8190}\.[A-Za-z0-9_-]{8,2048}(?![A-Za-z0-9_-]))re",
         "[REDACTED]"},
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
    // Pieces that make keys, separators, values and their near-misses, including the two
    // characters that match a letter only when letter case is ignored (KELVIN SIGN, LONG S).
    const std::vector<std::string> pieces{
        "a",      "Z9",   "_",  "-",    "auth", "AUTH", "token", "Token",        "api",      "key",
        "secret", "pass", "wd", "word", "=",    ":",    " ",     "\n",           "\r\n",     "\"",
        "'",      "\\",   "&",  ",",    "?",    "#",    "x=1",   "\xE2\x84\xAA", "\xC5\xBF", "eyJ",
        "."};
    std::mt19937 random(20261206);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 40);
    for (int sample = 0; sample < 4000; ++sample) {
        std::string text;
        for (int count = length(random); count > 0; --count) {
            text += pieces[piece(random)];
        }
        ASSERT_EQ(SecretRedactor().redactingSecrets(text), documentedSecretRules(text)) << text;
    }
}

}  // namespace
}  // namespace quorin
