#pragma once

#include "QuorinCore/Export/ValidatedHomeDirectory.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

/// Scrubs text before it leaves the machine: the user's home directory becomes "~" (also inside
/// file URLs), then every private-key block becomes "[REDACTED PRIVATE KEY]", then a fixed,
/// ordered table of rules replaces authorization headers, secret-like assignments, secret URL
/// parameters, prefixed tokens, access-key identifiers and JSON Web Tokens by "[REDACTED]"
/// markers. A private-key block runs from a begin marker ("-----BEGIN RSA PRIVATE KEY-----") to
/// the nearest end marker after it, or to the end of the text when none follows. Each rule
/// replaces every non-overlapping match from left to right and sees the output of the rules
/// before it. The patterns are ICU regular expressions; the secret rules are compiled once for the
/// process, and some are matched by scans of their own that find the same matches, so that every
/// rule takes time linear in the text whatever it holds.
///
/// Stateless and deterministic. Text that is not UTF-8 is read with U+FFFD for each ill-formed
/// sequence. The engine keeps at most `maximumRegexStackBytes` of backtracking state for one
/// attempt at a match; where an attempt needs more, the text from where it began to the end of
/// its line (to the end of the text when the attempt needs more than that line) becomes
/// "[REDACTED]", so nothing is let through unredacted and redaction still finishes. Any other
/// failure of the engine throws `std::runtime_error`.
class SecretRedactor {
  public:
    /// The engine's backtracking stack for one attempt at a match. A quoted value costs 32 bytes
    /// of it per character, so values of up to about 262,000 characters are matched as usual.
    static constexpr std::int32_t maximumRegexStackBytes = 8 * 1024 * 1024;

    SecretRedactor() = default;

    /// Validates `homeDirectory` (throws `AIExportOptionsError` even for an empty text), then
    /// applies the home-directory rules and the secret rules.
    std::string redact(std::string_view text, std::string_view homeDirectory) const;

    /// Both stages with an already validated home directory.
    std::string redact(std::string_view text, const ValidatedHomeDirectory& homeDirectory) const;

    /// The home-directory stage alone.
    std::string redactingHomeDirectory(std::string_view text,
                                       const ValidatedHomeDirectory& homeDirectory) const;

    /// The secret stage alone.
    std::string redactingSecrets(std::string_view text) const;

    /// The private-key blocks alone, the first step of the secret stage.
    std::string redactingPrivateKeys(std::string_view text) const;

    /// `text` cut into lines as `LineDiff::lines` cuts it, except that the lines a private-key
    /// block touches stay one piece, line feeds included. A diff of such pieces compares a block
    /// whole and shows it whole or not at all, so redacting each line it shows leaves no part of a
    /// key.
    static std::vector<std::string_view> linesKeepingPrivateKeysWhole(std::string_view text);
};

}  // namespace quorin
