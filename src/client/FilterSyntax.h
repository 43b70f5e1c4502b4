// The syntax of a search filter as RFC 4515 writes it, checked before a filter is kept or sent:
// a named count's filter comes from a configuration file or a command line, and what is wrong
// with it is said there, with where. The server alone decides what a filter matches; this only
// makes sure it is one filter, whole, and nothing after it. libldap's own parser is private to
// it, and says neither what nor where: the grammar is followed here for the message, and the
// filter must also pass libldap's encoder (through the one public call that runs it), which is
// what would send it.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Empty when `filter` is one well-formed filter in parentheses (and/or/not, equality, presence,
// substrings, >=, <=, ~=, extensible match, "\XX" escapes, "(&)" and "(|)" of RFC 4526), else
// what is wrong and at which character (counted from 1).
std::string FilterSyntaxError(std::string_view filter);

// Whether `name` may name a named count: 1 to 64 of a-z, 0-9, "_" and "-", starting with a letter
// or digit (it becomes a column "count:NAME" and a key "count.NAME").
bool ValidCountName(std::string_view name);

}  // namespace qm
