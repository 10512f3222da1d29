// The one gate for outside text on its way to the screen: diagnostic lines,
// error details, library messages, addresses and the proxy variables. A
// user pastes what the diagnostic mode prints into a public report, so
// nothing that could carry a credential reaches the screen except through
// redact().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pq {

// Every secret of this run that redact() removes by value: those given to
// addSecret() and the user names, passwords and path-and-query parts of the
// proxy variables in effect now, each also percent-encoded and decoded.
std::vector<std::string> knownSecrets();

// From now on `value` (the API key, say) never passes redact(). Values
// shorter than four bytes are not taken: they would blank out ordinary
// words, and where they sit in an address the user-information rule already
// removes them.
void addSecret(std::string_view value);

// `text` fit for the screen: the user information of anything URL-like
// ("scheme://…@"), even where no parser would accept the address, becomes
// "***@", and every known secret becomes "***".
std::string redact(std::string_view text);

// The same with the given secrets only (taken as they are, any length).
// Guarantees that none of them occurs in the result.
std::string redactWith(std::string_view text, const std::vector<std::string>& secrets);

// The secrets a proxy value carries: its user name, password and whole user
// information, and what follows the host and port (a path or query can hold
// a token), with their percent forms.
std::vector<std::string> proxySecrets(std::string_view value);

// A proxy variable as shown: scheme, host and port only (no user
// information, path or query), through redact().
std::string proxyForDisplay(std::string_view value);

// Every percent form of `value` a message may carry: itself, decoded, and
// encoded with upper- and lower-case digits.
std::vector<std::string> percentForms(std::string_view value);

}  // namespace pq
